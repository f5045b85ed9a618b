"""Fidelity and accuracy of our engine against the reference pipeline on the same model folder.

For every compute type and voice filter setting both engines transcribe every file of the set
with the program's settings (beam 5, the window's initial prompt, the file's language or
detection). Float32 must give identical segments; where it does not, the first differing
segment and token are shown. Int8 is judged by word error rate against the set's texts and by
the detected language.

The reference's int8 products run on one of two libraries, oneDNN or MKL (MKL by default on Intel
processors only). On processors with VNNI both are exact integer products, yet a 12-layer int8
encoder amplifies their different float rounding elsewhere, so the reference on its other
library is a second, equally valid int8 answer: its word error rate beside the default one shows
how far apart two correct int8 engines land on this set.

Files of several clips (a text line each) are also judged clip by clip, every error of the
file's alignment counted in the clip of its spoken word, and a paired bootstrap over the clips
gives a 95 % interval for the difference of two engines' word error rates: how much of a
difference the set can tell from chance.

The engines run side by side (each on --threads threads); their results do not depend on it.

  build/reference-venv/bin/python scripts/reference/compare.py --set DIR [--model small]
"""

import argparse
import json
import os
import random
import re
import subprocess
import sys
import unicodedata
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import common


def words(text: str) -> list:
    text = unicodedata.normalize("NFKC", text).lower().replace("ё", "е")
    text = re.sub(r"[^\w\s'-]", " ", text)
    return [w.strip("-'") for w in text.split() if w.strip("-'")]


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


def default_int8_library(model: Path) -> str:
    """The library the reference's int8 products run on here, as it reports it when loading."""
    probe = subprocess.run(
        [str(common.VENV_PYTHON), "-c", "import ctranslate2, sys; ctranslate2.models.Whisper("
         "sys.argv[1], device='cpu', compute_type='int8')", str(model)],
        env=dict(os.environ, CT2_VERBOSE="1"), capture_output=True, text=True, check=True)
    found = re.search(r"GEMM_S8 backend: (\w+)", probe.stdout + probe.stderr)
    return found.group(1) if found else "unknown"


def run_engines(model: Path, wavs: list, compute: str, vad: str, auto: bool, threads: int,
                out: Path, reuse: bool, other_library: str) -> dict:
    results = {}
    # The reference's results do not depend on how OpenMP's idle threads wait, and on a busy
    # machine spinning ones only slow it down; speed is measured by bench.py with the defaults.
    reference_env = dict(os.environ, OMP_WAIT_POLICY="PASSIVE")
    engines = [("ours", common.our_command, common.our_environment()),
               ("reference", common.reference_command, reference_env)]
    if compute == "int8" and other_library:
        engines.append(("reference-other", common.reference_command,
                        dict(reference_env, CT2_USE_MKL="1" if other_library == "MKL" else "0")))
    groups = {}
    for wav in wavs:
        groups.setdefault("auto" if auto else common.language_of(wav), []).append(wav)

    def run(engine, command, env):
        folder = out / f"{compute}-{vad}-{'auto' if auto else 'own'}" / engine
        folder.mkdir(parents=True, exist_ok=True)
        for language, files in groups.items():
            if reuse and all((folder / (w.stem + ".json")).exists() for w in files):
                continue
            common.measured_run(command(model, folder, language, compute, threads, vad, files),
                                env=env)
        return {wav.name: common.read_result(folder, wav) for wav in wavs}

    with ThreadPoolExecutor(len(engines)) as pool:
        runs = {engine: pool.submit(run, engine, command, env) for engine, command, env in engines}
        for engine, done in runs.items():
            results[engine] = done.result()
    return results


def clip_errors(heard: list, clips: list) -> list:
    """(errors, words) of every clip (a list of its words) of a file, from one alignment of the
    whole file's words against all the clips' words in turn: every error of that alignment is
    counted in the clip of the spoken word it concerns (a word heard beyond what was spoken, in
    the clip of the next spoken word), so the clips' errors add up to the file's."""
    spoken = [w for clip in clips for w in clip]
    clip_of = [i for i, clip in enumerate(clips) for _ in clip]
    # Edit distance with one byte of way back per cell: 0 match or substitution, 1 a spoken word
    # not heard, 2 a heard word not spoken.
    back = []
    row = list(range(len(spoken) + 1))
    back.append(bytearray([1] * (len(spoken) + 1)))
    for x in heard:
        previous, row = row, [row[0] + 1] + [0] * len(spoken)
        way = bytearray(len(spoken) + 1)
        way[0] = 2
        for j, y in enumerate(spoken, 1):
            best, step = previous[j - 1] + (x != y), 0
            if row[j - 1] + 1 < best:
                best, step = row[j - 1] + 1, 1
            if previous[j] + 1 < best:
                best, step = previous[j] + 1, 2
            row[j], way[j] = best, step
        back.append(way)
    errors = [0] * len(clips)
    i, j = len(heard), len(spoken)
    while i > 0 or j > 0:
        step = back[i][j] if i > 0 else 1
        if step == 0:
            errors[clip_of[j - 1]] += heard[i - 1] != spoken[j - 1]
            i, j = i - 1, j - 1
        elif step == 1:
            errors[clip_of[j - 1]] += 1
            j -= 1
        else:
            errors[clip_of[min(j, len(spoken) - 1)] if spoken else 0] += 1
            i -= 1
    return [(e, len(clip)) for e, clip in zip(errors, clips)]


def paired_interval(clips: list, a: int, b: int, rounds: int = 4000) -> tuple:
    """Engine a's word error rate minus engine b's, in points, and its 95 % bootstrap interval
    over the clips (each clip: its errors per engine, then its words)."""
    def difference(sample):
        total = sum(c[-1] for c in sample)
        return 100 * sum(c[a] - c[b] for c in sample) / total

    rng = random.Random(20270105)
    spread = sorted(difference(rng.choices(clips, k=len(clips))) for _ in range(rounds))
    return difference(clips), spread[int(0.025 * rounds)], spread[int(0.975 * rounds) - 1]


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
    parser.add_argument("--only", nargs="*", default=[],
                        help="file names of the set to keep, leaving out the others")
    parser.add_argument("--no-other-library", action="store_true",
                        help="skip the reference's int8 runs on its other product library")
    args = parser.parse_args()
    model = common.MODELS / args.model
    library = default_int8_library(model)
    other_library = "" if args.no_other_library or library not in ("DNNL", "MKL") else (
        "MKL" if library == "DNNL" else "DNNL")
    wavs = sorted(p for p in args.set.glob("*.wav") if p.name not in args.exclude
                  and (not args.only or p.name in args.only))
    truth = {w.name: (w.with_suffix(".txt").read_text(encoding="utf-8")
                      if w.with_suffix(".txt").exists() else None) for w in wavs}
    report = {"model": str(model), "load_average": common.load_average(),
              "int8_library": library, "other_int8_library": other_library, "runs": []}
    print(f"model {model}, {len(wavs)} files, load average {report['load_average']}; the "
          f"reference's int8 products on {library}"
          + (f", and a second time on {other_library}" if other_library else ""))

    fidelity_rows, wer_rows = [], []
    for config in args.configs:
        compute, vad, languages = config.split("-")
        auto = languages == "auto"
        r = run_engines(model, wavs, compute, vad, auto, args.threads,
                        args.out / args.model, args.reuse, other_library)
        for wav in wavs:
            ours, ref = r["ours"][wav.name], r["reference"][wav.name]
            divergence = first_divergence(ours, ref)
            row = {"file": wav.name, "compute": compute, "vad": vad,
                   "language": "auto" if auto else common.language_of(wav), "config": config,
                   "segments": [len(ours["segments"]), len(ref["segments"])],
                   "detected": [ours["info"]["language"], ref["info"]["language"]],
                   "divergence": divergence}
            if truth[wav.name] is not None:
                runs = [ours, ref] + ([r["reference-other"][wav.name]]
                                      if "reference-other" in r else [])
                # One alignment per engine gives both the file's errors and its clips'.
                clips = [spoken for line in truth[wav.name].splitlines()
                         if (spoken := words(line))] or [[]]
                per_engine = [clip_errors(words(transcript(x)), clips) for x in runs]
                row["errors"] = [sum(errors for errors, _ in counts) for counts in per_engine]
                row["words"] = sum(len(clip) for clip in clips)
                if len(clips) > 1:
                    row["clips"] = [[e[i][0] for e in per_engine] + [per_engine[0][i][1]]
                                    for i in range(len(clips))]
            report["runs"].append(row)
            (fidelity_rows if compute == "float32" else wer_rows).append(row)

    print("\n## Fidelity (float32): segments equal, or the first divergence\n")
    print("| file | filter | language | segments ours/ref | result |")
    print("| --- | --- | --- | --- | --- |")
    for r in fidelity_rows:
        print(f"| {r['file']} | {r['vad']} | {r['language']} | {r['segments'][0]}/"
              f"{r['segments'][1]} | {r['divergence'] or 'equal'} |")

    print("\n## Word error rate (int8), % against the spoken text\n")
    other = f" | WER reference on {other_library}" if other_library else ""
    print(f"| file | filter | language | detected ours/ref | WER ours | WER reference{other} | "
          "segments equal |")
    print("| --- | --- | --- | --- | ---: | ---: |" + (" ---: |" if other else "") + " --- |")
    totals = {}
    for r in wer_rows:
        if "errors" not in r:
            continue
        t = totals.setdefault(r["config"], [0] * (len(r["errors"]) + 1))
        for i, e in enumerate(r["errors"]):
            t[i] += e
        t[-1] += r["words"]
        rates = " | ".join(f"{100 * e / r['words']:.2f}" for e in r["errors"])
        print(f"| {r['file']} | {r['vad']} | {r['language']} | {r['detected'][0]}/"
              f"{r['detected'][1]} | {rates} | {'yes' if not r['divergence'] else 'no'} |")
    for config, t in totals.items():
        _, vad, languages = config.split("-")
        rates = " | ".join(f"**{100 * e / t[-1]:.2f}**" for e in t[:-1])
        print(f"| **all** | {vad} | {'detected' if languages == 'auto' else 'own'} | | {rates} | |")
    print("\n## Differences of word error rate, clip by clip (95 % paired bootstrap intervals)\n")
    names = ["ours", "reference"] + ([f"reference on {other_library}"] if other_library else [])
    pairs = [(0, 1)] + ([(0, 2), (2, 1)] if other_library else [])
    print("| run | clips | words | " + " | ".join(f"{names[a]} − {names[b]}" for a, b in pairs)
          + " |")
    print("| --- | ---: | ---: |" + " ---: |" * len(pairs))
    for config in totals:
        clips = [c for r in wer_rows if r["config"] == config for c in r.get("clips", [])]
        if not clips:
            continue
        cells = []
        for a, b in pairs:
            d, low, high = paired_interval(clips, a, b)
            cells.append(f"{d:+.2f} [{low:+.2f} … {high:+.2f}]")
        print(f"| {config} | {len(clips)} | {sum(c[-1] for c in clips)} | " + " | ".join(cells)
              + " |")
    same_language = all(r["detected"][0] == r["detected"][1] for r in wer_rows)
    print(f"\nsame detected language on every int8 run: {'yes' if same_language else 'NO'}")
    (args.out / args.model).mkdir(parents=True, exist_ok=True)
    (args.out / args.model / "compare.json").write_text(
        json.dumps(report, ensure_ascii=False, indent=1), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
