#!/usr/bin/env python3
"""Speaks the texts in tests/speech/texts (or another folder of texts) into WAV clips for the tests
that need real speech.

Every text becomes one clip per voice of its language: espeak-ng always, and Piper's neural
voices when the `piper` program (package piper-tts) is given and its voice files can be fetched.
A mixed text (lines in Russian and English) is spoken line by line, each line by a voice of its
own language, joined by short pauses.

Writes <out>/<text>-<voice>.wav, <out>/<text>-<voice>.txt (the words spoken) and
<out>/manifest.json (the clips of this run). A clip whose text and voice have not changed since it
was made (<out>/<text>-<voice>.key) is kept, so a second run costs nothing. Only the standard library is used, so this runs with any Python 3.8+.
"""

import argparse
import array
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request
import wave
from pathlib import Path

HERE = Path(__file__).resolve().parent
TEXTS = HERE / "texts"
PIPER_VOICES_URL = "https://huggingface.co/rhasspy/piper-voices/resolve/main/"
# Piper's voices served by the hub this project reaches. No Russian voice is served there
# (ru_RU-irina, -denis, -dmitri, -ruslan answered 404), so Russian is espeak-ng's alone.
PIPER_VOICES = {
    "en": [
        ("piper-ljspeech", "en/en_US/ljspeech/medium/en_US-ljspeech-medium"),
        ("piper-john", "en/en_US/john/medium/en_US-john-medium"),
    ],
    "ru": [],
}
ESPEAK_VOICES = {"ru": "ru", "en": "en-us"}
# Bumped when the way a clip is made changes, so cached clips are made again.
RECIPE = "2"
SAMPLE_RATE = 22050
PAUSE_SECONDS = 0.4


def language_of(line):
    return "ru" if any("\u0400" <= c <= "\u04ff" for c in line) else "en"


def read_wav(path):
    with wave.open(str(path), "rb") as w:
        if w.getsampwidth() != 2 or w.getnchannels() != 1:
            raise SystemExit(f"{path}: expected 16-bit mono speech")
        samples = array.array("h")
        samples.frombytes(w.readframes(w.getnframes()))
        if sys.byteorder == "big":
            samples.byteswap()
        return w.getframerate(), samples


def resampled(rate, samples):
    """Linear interpolation: good enough for speech that a recogniser resamples again anyway."""
    if rate == SAMPLE_RATE or not samples:
        return samples
    n = int(len(samples) * SAMPLE_RATE / rate)
    out = array.array("h", bytes(2 * n))
    step = rate / SAMPLE_RATE
    last = len(samples) - 1
    for i in range(n):
        x = i * step
        j = min(int(x), last)
        k = min(j + 1, last)
        f = x - j
        out[i] = int(round(samples[j] * (1 - f) + samples[k] * f))
    return out


def write_wav(path, samples):
    data = array.array("h", samples)
    if sys.byteorder == "big":
        data.byteswap()
    part = path.with_suffix(".part")
    with wave.open(str(part), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SAMPLE_RATE)
        w.writeframes(data.tobytes())
    os.replace(part, path)


def fetch(url, target):
    """Downloads once; a partial file never takes the place of a whole one."""
    if target.exists():
        return
    target.parent.mkdir(parents=True, exist_ok=True)
    part = target.with_name(target.name + ".part")
    with urllib.request.urlopen(url, timeout=60) as answer, open(part, "wb") as out:
        expected = answer.headers.get("Content-Length")
        shutil.copyfileobj(answer, out)
    if expected is not None and part.stat().st_size != int(expected):
        part.unlink()
        raise OSError(f"{url}: incomplete download")
    os.replace(part, target)


class Espeak:
    def __init__(self, program, language):
        self.program = program
        self.voice = ESPEAK_VOICES[language]
        self.id = f"espeak-{language}"

    def speak(self, text, wav):
        subprocess.run([self.program, "-v", self.voice, "-w", str(wav), text], check=True)


class Piper:
    def __init__(self, program, voice_id, model):
        self.program = program
        self.model = model
        self.id = voice_id

    def speak(self, text, wav):
        subprocess.run(
            # Without the generator's noise the same text always gives the same clip, so every
            # machine tests on the same audio.
            [self.program, "-m", str(self.model), "--noise-scale", "0", "--noise-w-scale", "0",
             "-f", str(wav)],
            input=text.encode("utf-8"),
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )


def voices(espeak, piper, voice_cache):
    """The voices of each language, espeak-ng's first; says which Piper voices are left out."""
    found = {language: [Espeak(espeak, language)] for language in ESPEAK_VOICES}
    if piper is None:
        print("speech: Piper not given, espeak-ng voices only")
        return found
    for language, entries in PIPER_VOICES.items():
        for voice_id, name in entries:
            model = voice_cache / (Path(name).name + ".onnx")
            try:
                fetch(PIPER_VOICES_URL + name + ".onnx", model)
                fetch(PIPER_VOICES_URL + name + ".onnx.json", Path(str(model) + ".json"))
            except OSError as error:
                print(f"speech: Piper voice {voice_id} not available ({error}), left out")
                continue
            found[language].append(Piper(piper, voice_id, model))
    return found


def speak_lines(lines, voice_of, scratch):
    samples = array.array("h")
    pause = array.array("h", bytes(2 * int(PAUSE_SECONDS * SAMPLE_RATE)))
    for index, line in enumerate(lines):
        wav = scratch / f"line{index}.wav"
        voice_of(line).speak(line, wav)
        rate, spoken = read_wav(wav)
        if samples:
            samples.extend(pause)
        samples.extend(resampled(rate, spoken))
    return samples


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("--texts", type=Path, default=TEXTS, help="the folder of texts to speak")
    parser.add_argument("--piper", help="the piper program; without it espeak-ng speaks alone")
    parser.add_argument("--espeak", default=shutil.which("espeak-ng") or "espeak-ng")
    parser.add_argument(
        "--voice-cache",
        type=Path,
        default=Path.home() / ".cache" / "zoltiv-transcriber" / "piper-voices",
    )
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    by_language = voices(args.espeak, args.piper, args.voice_cache)

    clips = []
    made = 0
    for text_file in sorted(args.texts.glob("*.txt")):
        text = text_file.read_text("utf-8").strip()
        lines = [line.strip() for line in text.splitlines() if line.strip()]
        languages = sorted({language_of(line) for line in lines})
        # A mixed text gets one clip per voice of its second language, Russian always by espeak-ng.
        plan = (
            [(v.id, lambda line, v=v: v) for v in by_language[languages[0]]]
            if len(languages) == 1
            else [
                (
                    "mixed-" + en.id,
                    lambda line, en=en: en if language_of(line) == "en" else by_language["ru"][0],
                )
                for en in by_language["en"]
            ]
        )
        for voice_id, voice_of in plan:
            name = f"{text_file.stem}-{voice_id}"
            key = hashlib.sha256(f"{RECIPE}\n{voice_id}\n{text}".encode("utf-8")).hexdigest()
            wav = args.out / f"{name}.wav"
            stamp = args.out / f"{name}.key"
            if not (wav.exists() and stamp.exists() and stamp.read_text().strip() == key):
                with tempfile.TemporaryDirectory() as scratch:
                    write_wav(wav, speak_lines(lines, voice_of, Path(scratch)))
                stamp.write_text(key + "\n")
                made += 1
            (args.out / f"{name}.txt").write_text(text + "\n", "utf-8")
            with wave.open(str(wav), "rb") as w:
                seconds = w.getnframes() / w.getframerate()
            clips.append(
                {
                    "name": name,
                    "text": text_file.stem,
                    "voice": voice_id,
                    "language": languages[0] if len(languages) == 1 else "mixed",
                    "wav": wav.name,
                    "reference": f"{name}.txt",
                    "seconds": round(seconds, 2),
                    "key": key,
                }
            )
    (args.out / "manifest.json").write_text(json.dumps({"clips": clips}, ensure_ascii=False, indent=2), "utf-8")
    total = sum(c["seconds"] for c in clips)
    print(f"speech: {len(clips)} clips ({made} made now), {total:.0f} s, in {args.out}")


if __name__ == "__main__":
    main()
