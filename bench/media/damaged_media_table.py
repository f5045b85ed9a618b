#!/usr/bin/env python3
"""Damaged-media table: our audio decoding against the ffmpeg command-line tool's.

Makes about sixty kinds of media (speech and a tone, with and without video, one or several
audio tracks) with ffmpeg and espeak-ng, damages copies of each in several ways (truncation,
overwritten byte runs, cut or blanked headers), and for every copy records whether the ffmpeg
tool gets audio out of it and whether media_decode_check (our decoder) does, with the number of
samples each recovered. The goal: no copy that the tool decodes and we refuse.

usage: damaged_media_table.py --checker PATH/media_decode_check [--work DIR] [--table FILE]
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile

SECONDS = 6
VIDEO = ["-f", "lavfi", "-i", f"testsrc=size=96x64:rate=10:duration={SECONDS}"]

# name, file extension, output arguments; inputs are the speech recording (0) and, where the
# arguments map it, the video (1).
KINDS = [
    ("mp3 cbr 128k stereo", "mp3", ["-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k"]),
    ("mp3 vbr mono 22k", "mp3", ["-ac", "1", "-ar", "22050", "-c:a", "libmp3lame", "-q:a", "4"]),
    ("mp3 32k mono 16k", "mp3", ["-ac", "1", "-ar", "16000", "-c:a", "libmp3lame", "-b:a", "32k"]),
    ("mp3 320k 48k", "mp3", ["-ac", "2", "-ar", "48000", "-c:a", "libmp3lame", "-b:a", "320k"]),
    ("mp3 8k mono", "mp3", ["-ac", "1", "-ar", "8000", "-c:a", "libmp3lame", "-b:a", "8k"]),
    ("mp3 id3 tags no xing", "mp3",
     ["-c:a", "libmp3lame", "-metadata", "title=Запись", "-metadata", "artist=Тест",
      "-write_xing", "0", "-id3v2_version", "3"]),
    ("mp2 stereo", "mp2", ["-ac", "2", "-c:a", "mp2", "-b:a", "192k"]),
    ("m4a aac 128k", "m4a", ["-ac", "2", "-c:a", "aac", "-b:a", "128k"]),
    ("m4a aac mono 22k", "m4a", ["-ac", "1", "-ar", "22050", "-c:a", "aac", "-b:a", "48k"]),
    ("m4a aac faststart", "m4a", ["-c:a", "aac", "-movflags", "+faststart"]),
    ("m4a alac", "m4a", ["-c:a", "alac"]),
    ("m4a aac 5.1", "m4a", ["-ac", "6", "-c:a", "aac"]),
    ("aac adts", "aac", ["-c:a", "aac", "-b:a", "96k"]),
    ("ogg vorbis q3", "ogg", ["-ac", "2", "-c:a", "libvorbis", "-q:a", "3"]),
    ("ogg vorbis mono 22k", "ogg", ["-ac", "1", "-ar", "22050", "-c:a", "libvorbis", "-q:a", "0"]),
    ("oga vorbis 48k", "oga", ["-ar", "48000", "-c:a", "libvorbis"]),
    ("ogg vorbis native 5.1", "ogg", ["-ac", "6", "-c:a", "libvorbis"]),
    ("opus 64k stereo", "opus", ["-ac", "2", "-c:a", "libopus", "-b:a", "64k"]),
    ("opus voip mono", "opus",
     ["-ac", "1", "-c:a", "libopus", "-b:a", "16k", "-application", "voip"]),
    ("opus 5.1", "opus", ["-ac", "6", "-c:a", "libopus", "-mapping_family", "1"]),
    ("mka opus", "mka", ["-c:a", "libopus"]),
    ("spx speex", "spx", ["-ac", "1", "-ar", "16000", "-c:a", "libspeex"]),
    ("flac 16 bit stereo", "flac", ["-ac", "2", "-c:a", "flac"]),
    ("flac 24 bit 96k mono", "flac",
     ["-ac", "1", "-ar", "96000", "-c:a", "flac", "-sample_fmt", "s32"]),
    ("flac level 0 tags", "flac",
     ["-c:a", "flac", "-compression_level", "0", "-metadata", "title=Лекция"]),
    ("flac in ogg", "oga", ["-c:a", "flac"]),
    ("wav s16 mono 16k", "wav", ["-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le"]),
    ("wav s16 stereo 44k", "wav", ["-ac", "2", "-c:a", "pcm_s16le"]),
    ("wav s24 48k", "wav", ["-ar", "48000", "-c:a", "pcm_s24le"]),
    ("wav f32", "wav", ["-c:a", "pcm_f32le"]),
    ("wav u8 8k", "wav", ["-ar", "8000", "-c:a", "pcm_u8"]),
    ("wav alaw", "wav", ["-ar", "8000", "-c:a", "pcm_alaw"]),
    ("wav mulaw", "wav", ["-ar", "8000", "-c:a", "pcm_mulaw"]),
    ("wav adpcm ms", "wav", ["-c:a", "adpcm_ms"]),
    ("wav adpcm ima", "wav", ["-c:a", "adpcm_ima_wav"]),
    ("w64 s16", "w64", ["-c:a", "pcm_s16le"]),
    ("aiff", "aiff", ["-c:a", "pcm_s16be"]),
    ("au", "au", ["-c:a", "pcm_s16be"]),
    ("caf alac", "caf", ["-c:a", "alac"]),
    ("wma v2", "wma", ["-c:a", "wmav2", "-b:a", "64k"]),
    ("ac3", "ac3", ["-c:a", "ac3"]),
    ("wavpack", "wv", ["-c:a", "wavpack"]),
    ("tta", "tta", ["-c:a", "tta"]),
    ("mkv mpeg4 + aac", "mkv",
     ["-map", "1:v", "-map", "0:a", "-c:v", "mpeg4", "-c:a", "aac"]),
    ("mkv h264 + opus", "mkv",
     ["-map", "1:v", "-map", "0:a", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "libopus"]),
    ("mkv theora + vorbis", "mkv",
     ["-map", "1:v", "-map", "0:a", "-c:v", "libtheora", "-c:a", "libvorbis"]),
    ("mkv flac audio only", "mkv", ["-c:a", "flac"]),
    ("mkv pcm s16", "mkv", ["-c:a", "pcm_s16le"]),
    ("mkv two audio tracks", "mkv",
     ["-map", "1:v", "-map", "0:a", "-map", "0:a", "-c:v", "mpeg4", "-c:a:0", "aac",
      "-c:a:1", "libmp3lame"]),
    ("mp4 mpeg4 + aac", "mp4", ["-map", "1:v", "-map", "0:a", "-c:v", "mpeg4", "-c:a", "aac"]),
    ("mp4 h264 + aac", "mp4",
     ["-map", "1:v", "-map", "0:a", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"]),
    ("mp4 aac audio only", "mp4", ["-c:a", "aac"]),
    ("mp4 mp3 audio", "mp4", ["-c:a", "libmp3lame"]),
    ("mp4 two audio tracks", "mp4",
     ["-map", "1:v", "-map", "0:a", "-map", "0:a", "-c:v", "mpeg4", "-c:a", "aac"]),
    ("mov pcm + mjpeg", "mov",
     ["-map", "1:v", "-map", "0:a", "-c:v", "mjpeg", "-c:a", "pcm_s16le"]),
    ("webm vp8 + vorbis", "webm",
     ["-map", "1:v", "-map", "0:a", "-c:v", "libvpx", "-deadline", "realtime", "-c:a",
      "libvorbis"]),
    ("webm vp9 + opus", "webm",
     ["-map", "1:v", "-map", "0:a", "-c:v", "libvpx-vp9", "-deadline", "realtime",
      "-cpu-used", "8", "-c:a", "libopus"]),
    ("webm opus audio only", "webm", ["-c:a", "libopus"]),
    ("avi mpeg4 + mp3", "avi",
     ["-map", "1:v", "-map", "0:a", "-c:v", "mpeg4", "-c:a", "libmp3lame"]),
    ("asf wmv2 + wma", "asf",
     ["-map", "1:v", "-map", "0:a", "-c:v", "wmv2", "-c:a", "wmav2"]),
]


def truncate(share):
    def damage(data, _rng):
        return data[: max(1, int(len(data) * share))]
    return damage


def overwrite_runs(count, length):
    # Runs of random bytes past the first 5 % (the header is a damage kind of its own).
    def damage(data, rng):
        out = bytearray(data)
        for _ in range(count):
            start = rng.randrange(len(out) // 20, max(len(out) // 20 + 1, len(out) - length))
            out[start:start + length] = bytes(rng.randrange(256) for _ in range(length))
        return bytes(out[: len(data)])
    return damage


def cut_head(count):
    def damage(data, _rng):
        return data[min(count, len(data) - 1):]
    return damage


def blank_head(count):
    def damage(data, _rng):
        return bytes(min(count, len(data))) + data[count:]
    return damage


DAMAGES = [
    ("truncated at 10 %", truncate(0.10)),
    ("truncated at 50 %", truncate(0.50)),
    ("truncated at 90 %", truncate(0.90)),
    ("16 runs of 32 random bytes", overwrite_runs(16, 32)),
    ("one run of 4 KB random bytes", overwrite_runs(1, 4096)),
    ("first 512 bytes cut", cut_head(512)),
    ("first 64 bytes zeroed", blank_head(64)),
]


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


def make_sources(work):
    speech = os.path.join(work, "speech.wav")
    run(["espeak-ng", "-v", "ru", "-s", "150", "-w", speech,
         "Проверка распознавания речи на повреждённых файлах. Раз, два, три, четыре, пять."],
        check=True)
    # Speech on the left, a quiet tone on the right, SECONDS long, 44.1 kHz.
    program = os.path.join(work, "program.wav")
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", speech, "-f", "lavfi", "-i",
         f"sine=frequency=330:duration={SECONDS}:sample_rate=44100",
         "-filter_complex",
         "[0:a]aresample=44100,aformat=sample_fmts=s16:channel_layouts=mono,apad[s];"
         "[1:a]volume=0.2,aformat=sample_fmts=s16:channel_layouts=mono[t];[s][t]amerge=inputs=2[a]",
         "-map", "[a]", "-t", str(SECONDS), "-c:a", "pcm_s16le", program], check=True)
    return program


def make_media(work, program, index, kind):
    name, ext, args = kind
    path = os.path.join(work, f"{index:02d}.{ext}")
    inputs = ["-i", program]
    if "1:v" in args:
        inputs += VIDEO
    result = run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + inputs + args +
                 ["-t", str(SECONDS), path])
    if result.returncode != 0:
        sys.exit(f"could not make «{name}»: {result.stderr.decode(errors='replace')}")
    return path


def tool_samples(path, work):
    raw = os.path.join(work, "tool.raw")
    result = run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path, "-vn", "-sn", "-dn",
                  "-ac", "1", "-ar", "16000", "-f", "s16le", raw], timeout=120)
    samples = os.path.getsize(raw) // 2 if os.path.exists(raw) else 0
    if os.path.exists(raw):
        os.remove(raw)
    return samples, result.returncode


def our_samples(checker, path):
    result = run([checker, path], timeout=120)
    line = result.stdout.decode(errors="replace").strip()
    if result.returncode != 0 or not line:
        return None, f"crashed ({result.returncode})"
    word, _, rest = line.partition(" ")
    if word == "ok":
        fields = rest.split()
        return int(fields[0]), ("skipped " + fields[1] if len(fields) > 1 else "")
    return None, rest


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--checker", required=True)
    parser.add_argument("--work", help="folder for the media (kept); a temporary one otherwise")
    parser.add_argument("--table", help="write the full table (Markdown) here")
    args = parser.parse_args()
    checker = os.path.abspath(args.checker)
    work = args.work or tempfile.mkdtemp(prefix="damaged-media-")
    os.makedirs(work, exist_ok=True)
    rng = random.Random(13)

    program = make_sources(work)
    rows = []
    counts = {"both": 0, "tool only": 0, "ours only": 0, "neither": 0, "crashed": 0}
    originals_refused = []
    for index, kind in enumerate(KINDS):
        original = make_media(work, program, index, kind)
        with open(original, "rb") as f:
            data = f.read()
        if our_samples(checker, original)[0] is None:
            originals_refused.append(kind[0])
        for damage_name, damage in DAMAGES:
            copy = os.path.join(work, "damaged" + os.path.splitext(original)[1])
            with open(copy, "wb") as f:
                f.write(damage(data, rng))
            tool, tool_code = tool_samples(copy, work)
            ours, note = our_samples(checker, copy)
            if note.startswith("crashed"):
                verdict = "crashed"
            elif tool > 0 and ours:
                verdict = "both"
            elif tool > 0:
                verdict = "tool only"
            elif ours:
                verdict = "ours only"
            else:
                verdict = "neither"
            counts[verdict] += 1
            rows.append((kind[0], damage_name, tool, tool_code, ours, note, verdict))
            os.remove(copy)

    total = len(rows)
    print(f"media kinds: {len(KINDS)}, damage kinds: {len(DAMAGES)}, damaged copies: {total}")
    print(f"undamaged files we refuse: {len(originals_refused)} {originals_refused}")
    for verdict, n in counts.items():
        print(f"  {verdict:10s} {n}")
    both = [r for r in rows if r[6] == "both"]
    if both:
        short = [r for r in both if r[4] < 0.99 * r[2]]
        print(f"  of 'both': {len(short)} where we recover under 99 % of the tool's samples")
    for r in rows:
        if r[6] in ("tool only", "crashed"):
            print(f"  {r[6]}: {r[0]} / {r[1]}: tool {r[2]} samples, ours: {r[5]}")
    if args.table:
        with open(args.table, "w", encoding="utf-8") as out:
            out.write("| media | damage | tool samples (exit) | our samples | note | verdict |\n")
            out.write("|---|---|---:|---:|---|---|\n")
            for r in rows:
                ours = "—" if r[4] is None else str(r[4])
                out.write(f"| {r[0]} | {r[1]} | {r[2]} ({r[3]}) | {ours} | {r[5]} | {r[6]} |\n")
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if counts["tool only"] or counts["crashed"] else 0


if __name__ == "__main__":
    sys.exit(main())
