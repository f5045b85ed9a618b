"""One 30 s window through both engines, side by side: how far apart their encoder outputs and
their decoder logits are, in int8 (the reference on both of its int8 product libraries) and in
float32. It shows where two runs of the same file part: in the network's numbers or in the
search.

Both engines get the reference's own features of the window, and the decoder follows the
reference's greedy path from the program's start (the initial prompt, the language, transcribe),
so every logit row is compared on the same tokens. `--layers K` keeps only the first K layers of
the encoder and the decoder (a cut copy of the model in the output folder), to see how the
int8 differences grow through the layers.

  build/reference-venv/bin/python scripts/reference/window_probe.py --wav F [--start S]
      [--language ru] [--model small] [--layers K] [--out DIR]

Our side is `bench/window_probe` of a build with -DZT_BUILD_BENCH=ON (ZT_WINDOW_PROBE moves it).
"""

import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import common

PROBE = Path(os.environ.get("ZT_WINDOW_PROBE",
                            common.ROOT / "build" / "release" / "bench" / "window_probe" /
                            ("window_probe.exe" if common.WINDOWS else "window_probe")))
STEPS = 60


def cut_model(source: Path, target: Path, layers: int) -> Path:
    """A copy of a converted model folder with only the layers below `layers`, and alignment heads
    that exist in it."""
    target.mkdir(parents=True, exist_ok=True)
    for f in source.iterdir():
        if f.name != "model.bin":
            shutil.copyfile(f, target / f.name)
    config = json.loads((source / "config.json").read_text(encoding="utf-8"))
    config["alignment_heads"] = [[0, 0]]
    (target / "config.json").write_text(json.dumps(config), encoding="utf-8")
    data = (source / "model.bin").read_bytes()
    at = 0

    def take(fmt):
        nonlocal at
        value = struct.unpack_from(fmt, data, at)[0]
        at += struct.calcsize(fmt)
        return value

    def text():
        nonlocal at
        length = take("<H")
        value = data[at:at + length - 1]
        at += length
        return value

    def put_text(out, value):
        out += struct.pack("<H", len(value) + 1) + value + b"\0"

    out = bytearray(struct.pack("<I", take("<I")))
    put_text(out, text())
    out += struct.pack("<I", take("<I"))
    records = []
    for _ in range(take("<I")):
        start = at
        name = text()
        for _ in range(take("<B")):  # the dimensions
            take("<I")
        take("<B")  # the type
        size = take("<I")
        at += size
        layer = re.search(rb"layer_(\d+)/", name)
        if not layer or int(layer.group(1)) < layers:
            records.append(data[start:at])
    out += struct.pack("<I", len(records))
    for record in records:
        out += record
    aliases = take("<I")
    out += struct.pack("<I", aliases)
    for _ in range(2 * aliases):
        put_text(out, text())
    (target / "model.bin").write_bytes(bytes(out))
    return target


def reference_side(args) -> None:
    """Runs in its own process, so that the product library chosen by CT2_USE_MKL holds."""
    import ctranslate2
    import numpy as np
    from faster_whisper import WhisperModel
    from faster_whisper.audio import decode_audio

    out = Path(args.out)
    model = WhisperModel(args.model_dir, device="cpu", compute_type=args.compute, cpu_threads=4)
    audio = decode_audio(args.wav)[int(16000 * args.start):int(16000 * (args.start + 30))]
    features = model.feature_extractor(audio)[:, :3000]
    features = np.pad(features, ((0, 0), (0, 3000 - features.shape[1]))).astype(np.float32)
    features.tofile(out / "mel.f32")
    tokenizer = model.hf_tokenizer
    prompt_ids = tokenizer.encode(" " + common.terms_prompt().strip(),
                                  add_special_tokens=False).ids
    prompt = ([tokenizer.token_to_id("<|startofprev|>")] + prompt_ids[-223:] +
              [tokenizer.token_to_id(t) for t in
               ("<|startoftranscript|>", f"<|{args.language}|>", "<|transcribe|>")])
    encoded = model.model.encode(ctranslate2.StorageView.from_array(features[None]), to_cpu=True)
    np.asarray(encoded, dtype=np.float32).tofile(out / f"{args.tag}-encoder.f32")
    result = model.model.generate(encoded, [prompt], beam_size=1, max_length=len(prompt) + STEPS,
                                  return_logits_vocab=True, suppress_blank=False,
                                  suppress_tokens=[])[0]
    logits = np.stack([np.asarray(row, dtype=np.float32) for row in result.logits[0]])
    logits.tofile(out / f"{args.tag}-logits.f32")
    (out / f"{args.tag}.json").write_text(json.dumps(
        {"prompt": prompt, "path": result.sequences_ids[0]}), encoding="utf-8")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--wav", required=True)
    parser.add_argument("--start", type=float, default=0.0, help="the window's start, seconds")
    parser.add_argument("--language", default="ru")
    parser.add_argument("--model", default="small")
    parser.add_argument("--layers", type=int, default=0, help="keep the first K layers only")
    parser.add_argument("--out", type=Path, default=common.ROOT / "build" / "window-probe")
    parser.add_argument("--reference-side", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--model-dir", help=argparse.SUPPRESS)
    parser.add_argument("--compute", help=argparse.SUPPRESS)
    parser.add_argument("--tag", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.reference_side:
        reference_side(args)
        return 0

    import numpy as np

    args.out.mkdir(parents=True, exist_ok=True)
    model = common.MODELS / args.model
    if args.layers:
        model = cut_model(model, args.out / f"{args.model}-{args.layers}-layers", args.layers)
    # Each run of the reference: its name in the tables, its compute type, CT2_USE_MKL, and the
    # stem of the files it writes.
    runs = {"reference int8 (oneDNN)": ("int8", "0", "reference-int8-onednn"),
            "reference int8 (MKL)": ("int8", "1", "reference-int8-mkl"),
            "reference float32": ("float32", "0", "reference-float32")}
    encoders, logits, paths = {}, {}, {}
    for tag, (compute, mkl, stem) in runs.items():
        subprocess.run([str(common.VENV_PYTHON), __file__, "--reference-side", "--wav", args.wav,
                        "--start", str(args.start), "--language", args.language, "--model-dir",
                        str(model), "--compute", compute, "--tag", stem, "--out", str(args.out)],
                       env=dict(os.environ, CT2_USE_MKL=mkl), check=True)
        encoders[tag] = np.fromfile(args.out / f"{stem}-encoder.f32", np.float32)
        logits[tag] = np.fromfile(args.out / f"{stem}-logits.f32", np.float32)
        paths[tag] = json.loads((args.out / f"{stem}.json").read_text(encoding="utf-8"))
    # Ours follows the path of the reference run of the same compute type.
    followed = {"ours int8": "reference int8 (oneDNN)", "ours float32": "reference float32"}
    for ours, tag in followed.items():
        command = [str(PROBE), "--model", str(model), "--mel", str(args.out / "mel.f32"),
                   "--out", str(args.out), "--prompt", ",".join(map(str, paths[tag]["prompt"])),
                   "--path", ",".join(map(str, paths[tag]["path"][:-1]))]
        if runs[tag][0] == "float32":
            command.append("--float32")
        subprocess.run(command, check=True)
        encoders[ours] = np.fromfile(args.out / "encoder.f32", np.float32)
        logits[ours] = np.fromfile(args.out / "logits.f32", np.float32)

    print(f"{args.wav} from {args.start:.1f} s, model {model}\n")
    print("| pair | encoder output: mean abs. difference | max |")
    print("| --- | ---: | ---: |")
    pairs = [("ours int8", "reference int8 (oneDNN)"), ("ours int8", "reference int8 (MKL)"),
             ("reference int8 (oneDNN)", "reference int8 (MKL)"),
             ("ours float32", "reference float32"),
             ("reference int8 (oneDNN)", "reference float32"), ("ours int8", "ours float32")]
    for a, b in pairs:
        d = np.abs(encoders[a] - encoders[b])
        print(f"| {a} / {b} | {d.mean():.3g} | {d.max():.3g} |")

    def log_softmax(rows):
        top = rows.max(axis=1, keepdims=True)
        return rows - top - np.log(np.exp(rows - top).sum(axis=1, keepdims=True))

    print("\n| pair, along the reference's greedy path | steps | same next token | largest "
          "log-probability difference of the path's token |")
    print("| --- | ---: | ---: | ---: |")
    for ours, tag in followed.items():
        tokens = paths[tag]["path"]
        vocab = len(logits[tag]) // len(tokens)
        theirs = logits[tag].reshape(-1, vocab)
        # The reference's rows carry its timestamp rules (very negative or -inf); ours are raw, so
        # both are compared over the tokens the reference allows.
        allowed = theirs > -1e9
        lb = log_softmax(np.where(allowed, theirs, -np.inf))
        la = log_softmax(np.where(allowed, logits[ours].reshape(-1, vocab)[:len(tokens)], -np.inf))
        same = int((la.argmax(axis=1) == lb.argmax(axis=1)).sum())
        worst = max(abs(float(la[i, t] - lb[i, t])) for i, t in enumerate(tokens))
        print(f"| {ours} / {tag} | {len(tokens)} | {same} | {worst:.3g} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
