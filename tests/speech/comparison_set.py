#!/usr/bin/env python3
"""Builds the comparison set from the speech clips: long files of Russian, English and mixed
speech with stretches of silence, noise and music-like tones between the clips, and one file of
more than an hour (the set repeated).

The stretches are chosen to reach the decoding paths that clean speech never does: silence longer
than a window (the no-speech rule), noise and tones the voice filter must drop or the model might
"hear" words in (temperature fallback, compression ratio), and speech after speech in one file
(the previous text as prompt).

With --more-speech (the clips of tests/speech/comparison-texts: many more texts, each spoken
once by every voice of its language) the set gets a second part, set_ru_2, set_en_2 and
set_mixed_2, every clip in it once: enough words that two engines of equal accuracy land close
together. The hour-long file stays made of the first part.

Writes <out>/<file>.wav (16 kHz mono), <out>/<file>.txt (the words spoken, one clip per line) and
<out>/<file>.json (the timeline: every stretch with its start, end and kind). Needs numpy. A set
built from the same clips with the same recipe is kept.

usage: comparison_set.py --speech build/speech [--more-speech build/speech-comparison]
                         --out build/comparison-set
"""

import argparse
import hashlib
import json
import os
import wave
from pathlib import Path

import numpy as np

RATE = 16000
RECIPE = "1"
LONG_SECONDS = 3660  # just over an hour


def read_clip(path):
    with wave.open(str(path), "rb") as w:
        rate = w.getframerate()
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32)
    n = int(round(len(data) * RATE / rate))
    return np.interp(np.arange(n) * (rate / RATE), np.arange(len(data)), data).astype(np.float32)


class Fillers:
    """The stretches between clips, in a fixed cycle; the seed keeps every build identical."""

    def __init__(self):
        self.rng = np.random.default_rng(20261231)
        self.kinds = [
            ("silence", 2.0), ("noise", 6.0), ("tones", 8.0), ("silence", 35.0),
            ("loud-noise", 4.0), ("silence", 1.0), ("tones", 12.0), ("noise-under-tones", 6.0),
        ]
        self.next = 0

    def white(self, seconds, level):
        return self.rng.normal(0, level * 32767, int(seconds * RATE)).astype(np.float32)

    def melody(self, seconds):
        # Notes of a pentatonic scale, each with a few harmonics and a decaying envelope.
        out = np.zeros(int(seconds * RATE), np.float32)
        note = int(0.25 * RATE)
        t = np.arange(note) / RATE
        envelope = np.exp(-6 * t)
        for start in range(0, len(out) - note, note):
            f = 220 * 2 ** (self.rng.choice([0, 2, 4, 7, 9, 12]) / 12)
            tone = sum(np.sin(2 * np.pi * f * k * t) / k for k in (1, 2, 3))
            out[start : start + note] += (0.2 * 32767 * envelope * tone).astype(np.float32)
        return out

    def take(self):
        kind, seconds = self.kinds[self.next % len(self.kinds)]
        self.next += 1
        if kind == "silence":
            samples = np.zeros(int(seconds * RATE), np.float32)
        elif kind == "noise":
            samples = self.white(seconds, 0.01)
        elif kind == "loud-noise":
            samples = self.white(seconds, 0.08)
        elif kind == "tones":
            samples = self.melody(seconds)
        else:
            samples = self.melody(seconds) + self.white(seconds, 0.02)
        return kind, samples


def build(name, clips, rounds, speech, out, fillers):
    parts, timeline, texts = [], [], []
    at = 0
    for _ in range(rounds):
        for clip in clips:
            for kind, samples, text in (
                (*fillers.take(), None),
                ("speech", read_clip(speech / clip["wav"]), clip),
            ):
                entry = {"start": round(at / RATE, 3), "end": round((at + len(samples)) / RATE, 3),
                         "kind": kind}
                if text is not None:
                    spoken = (speech / text["reference"]).read_text("utf-8").strip()
                    entry.update(clip=text["name"], text=spoken)
                    texts.append(" ".join(spoken.split()))
                timeline.append(entry)
                parts.append(samples)
                at += len(samples)
    kind, tail = fillers.take()
    timeline.append({"start": round(at / RATE, 3), "end": round((at + len(tail)) / RATE, 3),
                     "kind": kind})
    parts.append(tail)
    audio = np.clip(np.concatenate(parts), -32768, 32767).astype("<i2")
    write(out / f"{name}.wav", [audio])
    (out / f"{name}.txt").write_text("\n".join(texts) + "\n", "utf-8")
    (out / f"{name}.json").write_text(json.dumps(timeline, ensure_ascii=False, indent=1), "utf-8")
    return audio, texts, timeline


def write(path, chunks):
    part = path.with_name(path.name + ".part")
    with wave.open(str(part), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        for chunk in chunks:
            w.writeframes(chunk.tobytes())
    os.replace(part, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--speech", type=Path, required=True)
    parser.add_argument("--more-speech", type=Path)
    parser.add_argument("--out", type=Path, required=True)
    args = parser.parse_args()

    def clips_of(folder):
        return json.loads((folder / "manifest.json").read_text("utf-8"))["clips"]

    clips = clips_of(args.speech)
    more = clips_of(args.more_speech) if args.more_speech else []
    key = hashlib.sha256((RECIPE + "".join(c["key"] for c in clips + more)).encode()).hexdigest()
    stamp = args.out / "set.key"
    if stamp.exists() and stamp.read_text().strip() == key:
        print(f"comparison set: unchanged in {args.out}")
        return
    args.out.mkdir(parents=True, exist_ok=True)
    stamp.unlink(missing_ok=True)

    fillers = Fillers()

    def by_language(of):
        return {lang: [c for c in of if c["language"] == lang] for lang in ("ru", "en", "mixed")}

    first = by_language(clips)
    # Mixed: the mixed clips, and Russian and English clips in turn.
    alternating = [c for pair in zip(first["ru"], first["en"]) for c in pair]
    made = [
        build("set_ru", first["ru"], 2, args.speech, args.out, fillers),
        build("set_en", first["en"], 1, args.speech, args.out, fillers),
        build("set_mixed", first["mixed"] + alternating, 1, args.speech, args.out, fillers),
    ]
    second = by_language(more)
    second_part = [build(f"set_{lang}_2", second[lang], 1, args.more_speech, args.out, fillers)
                   for lang in (("ru", "en", "mixed") if more else ())]
    one_pass = sum(len(audio) for audio, _, _ in made)
    repeats = -(-LONG_SECONDS * RATE // one_pass)
    write(args.out / "set_long.wav", [audio for _ in range(repeats) for audio, _, _ in made])
    texts = [t for _ in range(repeats) for _, file_texts, _ in made for t in file_texts]
    (args.out / "set_long.txt").write_text("\n".join(texts) + "\n", "utf-8")
    stamp.write_text(key + "\n")
    minutes = one_pass / RATE / 60
    more_minutes = sum(len(audio) for audio, _, _ in second_part) / RATE / 60
    print(f"comparison set: {minutes:.1f} min in set_ru/en/mixed, "
          + (f"{more_minutes:.1f} min in set_ru_2/en_2/mixed_2, " if second_part else "")
          + f"set_long {repeats * one_pass / RATE / 60:.1f} min, in {args.out}")


if __name__ == "__main__":
    main()
