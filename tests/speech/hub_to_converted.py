#!/usr/bin/env python3
"""Writes a Whisper checkpoint of the hub's transformers layout as a converted model folder.

A stand-in for the tests that need real weights while the engine reads only converted folders:
the real-model test hands the program the folder this writes. Float32 only (what openai/whisper-*
publish), weights kept in float32 so the engine's own int8 quantization is what gets tested.
Standard library only.

usage: hub_to_converted.py HUB_FOLDER OUT_FOLDER
"""

import array
import json
import os
import struct
import sys
from pathlib import Path


def read_safetensors(path):
    """name -> (shape, float32 array); the header's ranges are checked against the file."""
    data = path.read_bytes()
    (length,) = struct.unpack_from("<Q", data, 0)
    if length > len(data) - 8:
        raise SystemExit(f"{path}: header longer than the file")
    header = json.loads(data[8 : 8 + length])
    body = 8 + length
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        if entry["dtype"] != "F32":
            raise SystemExit(f"{path}: {name} is {entry['dtype']}, only F32 is handled here")
        begin, end = entry["data_offsets"]
        if not 0 <= begin <= end <= len(data) - body:
            raise SystemExit(f"{path}: {name} lies outside the file")
        values = array.array("f")
        values.frombytes(data[body + begin : body + end])
        if sys.byteorder == "big":
            values.byteswap()
        tensors[name] = (list(entry["shape"]), values)
    return tensors


class Writer:
    def __init__(self):
        self.variables = {}

    def add(self, name, shape, values):
        raw = array.array("f", values)
        if sys.byteorder == "big":
            raw.byteswap()
        self.variables[name] = (shape, 0, raw.tobytes())

    def scalar(self, name, code, value):
        fmt = {1: "<b", 2: "<h"}[code]
        self.variables[name] = ([], code, struct.pack(fmt, value))

    def save(self, path, aliases):
        def string(s):
            raw = s.encode("ascii")
            return struct.pack("<H", len(raw) + 1) + raw + b"\0"

        part = path.with_suffix(".part")
        with open(part, "wb") as out:
            out.write(struct.pack("<I", 6) + string("WhisperSpec") + struct.pack("<I", 3))
            out.write(struct.pack("<I", len(self.variables)))
            for name in sorted(self.variables):
                shape, code, raw = self.variables[name]
                out.write(string(name) + struct.pack("<B", len(shape)))
                out.write(b"".join(struct.pack("<I", d) for d in shape))
                out.write(struct.pack("<BI", code, len(raw)) + raw)
            out.write(struct.pack("<I", len(aliases)))
            for alias, target in aliases:
                out.write(string(alias) + string(target))
        os.replace(part, path)


def concat(*parts):
    out = array.array("f")
    for part in parts:
        out.extend(part)
    return out


def convert(hub, out):
    config = json.loads((hub / "config.json").read_text("utf-8"))
    generation = json.loads((hub / "generation_config.json").read_text("utf-8"))
    t = read_safetensors(hub / "model.safetensors")
    w = Writer()
    d = config["d_model"]
    zeros = array.array("f", bytes(4 * d))

    def copy(target, source):
        shape, values = t[source]
        w.add(target, shape, values)

    def norm(target, source):
        copy(target + "/gamma", source + ".weight")
        copy(target + "/beta", source + ".bias")

    def linear(target, source):
        copy(target + "/weight", source + ".weight")
        copy(target + "/bias", source + ".bias")

    def fused(target, source, names):
        # The projection without a bias (keys) gets zeros, as the fused layout keeps one bias.
        weights = [t[f"{source}.{n}_proj.weight"][1] for n in names]
        biases = [t[f"{source}.{n}_proj.bias"][1] if n != "k" else zeros for n in names]
        w.add(target + "/weight", [len(names) * d, d], concat(*weights))
        w.add(target + "/bias", [len(names) * d], concat(*biases))

    for side, count in (("encoder", config["encoder_layers"]), ("decoder", config["decoder_layers"])):
        hf = f"model.{side}"
        copy(f"{side}/position_encodings/encodings", f"{hf}.embed_positions.weight")
        norm(f"{side}/layer_norm", f"{hf}.layer_norm")
        for i in range(count):
            p, s = f"{side}/layer_{i}", f"{hf}.layers.{i}"
            norm(f"{p}/self_attention/layer_norm", f"{s}.self_attn_layer_norm")
            fused(f"{p}/self_attention/linear_0", f"{s}.self_attn", "qkv")
            linear(f"{p}/self_attention/linear_1", f"{s}.self_attn.out_proj")
            norm(f"{p}/ffn/layer_norm", f"{s}.final_layer_norm")
            linear(f"{p}/ffn/linear_0", f"{s}.fc1")
            linear(f"{p}/ffn/linear_1", f"{s}.fc2")
            if side == "decoder":
                norm(f"{p}/attention/layer_norm", f"{s}.encoder_attn_layer_norm")
                linear(f"{p}/attention/linear_0", f"{s}.encoder_attn.q_proj")
                fused(f"{p}/attention/linear_1", f"{s}.encoder_attn", "kv")
                linear(f"{p}/attention/linear_2", f"{s}.encoder_attn.out_proj")
    linear("encoder/conv1", "model.encoder.conv1")
    linear("encoder/conv2", "model.encoder.conv2")
    copy("decoder/embeddings/weight", "model.decoder.embed_tokens.weight")
    w.scalar("encoder/num_heads", 2, config["encoder_attention_heads"])
    w.scalar("decoder/num_heads", 2, config["decoder_attention_heads"])
    w.scalar("decoder/pre_norm", 1, 1)
    w.scalar("decoder/activation", 1, 3)  # GELU, erf form
    w.scalar("decoder/scale_embeddings", 1, 1 if config.get("scale_embedding") else 0)

    out.mkdir(parents=True, exist_ok=True)
    w.save(out / "model.bin", [("decoder/projection/weight", "decoder/embeddings/weight")])

    tokenizer = json.loads((hub / "tokenizer.json").read_text("utf-8"))
    tokens = {i: s for s, i in tokenizer["model"]["vocab"].items()}
    tokens.update({a["id"]: a["content"] for a in tokenizer["added_tokens"]})
    vocabulary = [tokens.get(i, "") for i in range(config["vocab_size"])]
    (out / "vocabulary.txt").write_text("".join(v + "\n" for v in vocabulary), "utf-8")
    (out / "tokenizer.json").write_bytes((hub / "tokenizer.json").read_bytes())
    (out / "preprocessor_config.json").write_bytes((hub / "preprocessor_config.json").read_bytes())
    language_ids = sorted(generation["lang_to_id"].values())
    converted = {
        "alignment_heads": generation["alignment_heads"],
        "lang_ids": language_ids,
        "suppress_ids": generation["suppress_tokens"],
        "suppress_ids_begin": generation["begin_suppress_tokens"],
    }
    (out / "config.json").write_text(json.dumps(converted, indent=2, sort_keys=True), "utf-8")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__.strip().splitlines()[-1])
    convert(Path(sys.argv[1]), Path(sys.argv[2]))
