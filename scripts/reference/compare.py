"""Fidelity and accuracy of our engine against the reference pipeline on the same model folder.

For every compute type and voice filter setting both engines transcribe every file of the set
with the program's settings (beam 5, the window's initial prompt, the file's language or
detection). Float32 must give identical segments; where it does not, the first differing
segment and token are shown. Int8 is judged by word error rate against the set's texts and by
the detected language.

  build/reference-venv/bin/python scripts/reference/compare.py --set DIR [--model small]
"""

import argparse
import json
import os
import re
import sys
import unicodedata
from pathlib import Path

import common


def words(text: str) -> list:
    text = unicodedata.normalize("NFKC", text).lower().replace("ё", "е")
    text = re.sub(r"[^\w\s'-]", " ", text)
    return [w.strip("-'") for w in text.split() if w.strip("-'")]


def edit_distance(a: list, b: list) -> int:
    row = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        diagonal, row[0] = row[0], i
        for j, y in enumerate(b, 1):
            diagonal, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, diagonal + (x != y))
    return row[-1]


def transcript(result: dict) -> str:
    return " ".join(s["recognized_text"] for s in result["segments"])


def first_divergence(ours: dict, ref: dict) -> str:
    a, b = ours["segments"], ref["segments"]
    for k in range(max(len(a), len(b))):
        if k >= len(a) or k >= len(b):
            return f"segment {k}: only {'ours' if k < len(a) else 'reference'} has it"
        x, y = a[k], b[k]
        if (round(x["start"], 3), round(x["end"], 3), x["recognized_text"]) == \
           (round(y["start"], 3), round(y["end"], 3), y["recognized_text"]):
            continue
        tx, ty = x["tokens"], y["tokens"]
        j = next((i for i in range(min(len(tx), len(ty))) if tx[i] != ty[i]),
                 min(len(tx), len(ty)))
        where = (f"token {j}: ours {tx[j] if j < len(tx) else 'end'} vs reference "
                 f"{ty[j] if j < len(ty) else 'end'}") if tx != ty else "same tokens"
        return (f"segment {k} (seek {x['seek']}/{y['seek']}, temperature "
                f"{x['temperature']}/{y['temperature']}): {where}; "
                f"ours [{x['start']:.2f}-{x['end']:.2f}] {x['recognized_text']!r} vs "
                f"reference [{y['start']:.2f}-{y['end']:.2f}] {y['recognized_text']!r}")
    return ""


def run_both(model: Path, wavs: list, compute: str, vad: str, auto: bool, threads: int,
             out: Path, reuse: bool) -> dict:
    results = {}
    env = common.our_environment()
    # The reference's results do not depend on how OpenMP's idle threads wait, and on a busy
    # machine spinning ones only slow it down; speed is measured by bench.py with the defaults.
    reference_env = dict(os.environ, OMP_WAIT_POLICY="PASSIVE")
    groups = {}
    for wav in wavs:
        groups.setdefault("auto" if auto else common.language_of(wav), []).append(wav)
    for engine, command in (("ours", common.our_command), ("reference", common.reference_command)):
        folder = out / f"{compute}-{vad}-{'auto' if auto else 'own'}" / engine
        folder.mkdir(parents=True, exist_ok=True)
        for language, files in groups.items():
            if reuse and all((folder / (w.stem + ".json")).exists() for w in files):
                continue
            common.measured_run(command(model, folder, language, compute, threads, vad, files),
                                env=env if engine == "ours" else reference_env)
        results[engine] = {wav.name: common.read_result(folder, wav) for wav in wavs}
    return results


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--set", required=True, type=Path, help="folder of .wav files with .txt")
    parser.add_argument("--model", default="small")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--out", type=Path, default=common.ROOT / "build" / "reference-runs")
    # compute type - voice filter - languages (each file's own, or detected). Float32 shows
    # fidelity with the filter off and on; int8, the program's compute type, shows accuracy and
    # detection with the program's filter.
    parser.add_argument("--configs", nargs="+",
                        default=["float32-off-own", "float32-silero-own", "int8-silero-own",
                                 "int8-silero-auto"])
    parser.add_argument("--reuse", action="store_true",
                        help="keep the results of earlier runs found in --out")
    parser.add_argument("--exclude", nargs="*", default=[],
                        help="file names of the set to leave out (the hour-long one)")
    args = parser.parse_args()
    model = common.MODELS / args.model
    wavs = sorted(p for p in args.set.glob("*.wav") if p.name not in args.exclude)
    truth = {w.name: (w.with_suffix(".txt").read_text(encoding="utf-8")
                      if w.with_suffix(".txt").exists() else None) for w in wavs}
    report = {"model": str(model), "load_average": common.load_average(), "runs": []}
    print(f"model {model}, {len(wavs)} files, load average {report['load_average']}")

    fidelity_rows, wer_rows = [], []
    for config in args.configs:
        compute, vad, languages = config.split("-")
        auto = languages == "auto"
        r = run_both(model, wavs, compute, vad, auto, args.threads,
                     args.out / args.model, args.reuse)
        for wav in wavs:
            ours, ref = r["ours"][wav.name], r["reference"][wav.name]
            divergence = first_divergence(ours, ref)
            row = {"file": wav.name, "compute": compute, "vad": vad,
                   "language": "auto" if auto else common.language_of(wav),
                   "segments": [len(ours["segments"]), len(ref["segments"])],
                   "detected": [ours["info"]["language"], ref["info"]["language"]],
                   "divergence": divergence}
            if truth[wav.name] is not None:
                reference_words = words(truth[wav.name])
                row["errors"] = [edit_distance(words(transcript(x)), reference_words)
                                 for x in (ours, ref)]
                row["words"] = len(reference_words)
            report["runs"].append(row)
            (fidelity_rows if compute == "float32" else wer_rows).append(row)

    print("\n## Fidelity (float32): segments equal, or the first divergence\n")
    print("| file | filter | language | segments ours/ref | result |")
    print("| --- | --- | --- | --- | --- |")
    for r in fidelity_rows:
        print(f"| {r['file']} | {r['vad']} | {r['language']} | {r['segments'][0]}/"
              f"{r['segments'][1]} | {r['divergence'] or 'equal'} |")

    print("\n## Word error rate (int8), % against the spoken text\n")
    print("| file | filter | language | detected ours/ref | WER ours | WER reference | "
          "segments equal |")
    print("| --- | --- | --- | --- | ---: | ---: | --- |")
    totals = {}
    for r in wer_rows:
        if "errors" not in r:
            continue
        key = (r["vad"], r["language"] == "auto")
        t = totals.setdefault(key, [0, 0, 0])
        t[0] += r["errors"][0]
        t[1] += r["errors"][1]
        t[2] += r["words"]
        print(f"| {r['file']} | {r['vad']} | {r['language']} | {r['detected'][0]}/"
              f"{r['detected'][1]} | {100 * r['errors'][0] / r['words']:.2f} | "
              f"{100 * r['errors'][1] / r['words']:.2f} | "
              f"{'yes' if not r['divergence'] else 'no'} |")
    for (vad, auto), (ours, ref, n) in totals.items():
        print(f"| **all** | {vad} | {'auto' if auto else 'own'} | | **{100 * ours / n:.2f}** | "
              f"**{100 * ref / n:.2f}** | |")
    same_language = all(r["detected"][0] == r["detected"][1] for r in wer_rows)
    print(f"\nsame detected language on every int8 run: {'yes' if same_language else 'NO'}")
    (args.out / args.model).mkdir(parents=True, exist_ok=True)
    (args.out / args.model / "compare.json").write_text(
        json.dumps(report, ensure_ascii=False, indent=1), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
