"""Runs the reference pipeline (faster-whisper) with the program's settings and writes, for each
source file, <output-dir>/<stem>.json in the layout of zoltiv-transcribe --json, so that the two
can be compared field by field.

Only for comparison runs from scripts/reference/: it needs the virtual environment that
scripts/reference/setup.sh makes.
"""

import argparse
import json
import os
import sys
import time


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", required=True, help="converted model folder")
    parser.add_argument("--output-dir", required=True)
    parser.add_argument("--language", default="ru", choices=["ru", "en", "auto"])
    parser.add_argument("--compute-type", default="int8", choices=["int8", "float32"])
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--vad", default="silero", choices=["silero", "off"])
    parser.add_argument("--initial-prompt", required=True)
    parser.add_argument("--seed", type=int,
                        help="seeds the draws of the windows decoded by sampling (without it the "
                             "reference seeds them anew in every process)")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()

    from faster_whisper import WhisperModel

    if args.seed is not None:
        import ctranslate2

        ctranslate2.set_random_seed(args.seed)

    start = time.perf_counter()
    model = WhisperModel(args.model, device="cpu", compute_type=args.compute_type,
                         cpu_threads=args.threads, local_files_only=True)
    load_seconds = time.perf_counter() - start

    os.makedirs(args.output_dir, exist_ok=True)
    for path in args.files:
        segments, info = model.transcribe(
            path,
            language=None if args.language == "auto" else args.language,
            beam_size=5,
            initial_prompt=args.initial_prompt,
            vad_filter=args.vad != "off",
        )
        report = {
            "info": {
                "language": info.language,
                "language_probability": info.language_probability,
                "duration": info.duration,
                "duration_after_vad": info.duration_after_vad,
                "model_load_seconds": load_seconds,
            },
            "segments": [
                {
                    "id": s.id,
                    "seek": s.seek,
                    "start": s.start,
                    "end": s.end,
                    "text": s.text,
                    "recognized_text": s.text,
                    "tokens": list(s.tokens),
                    "avg_logprob": s.avg_logprob,
                    "compression_ratio": s.compression_ratio,
                    "no_speech_prob": s.no_speech_prob,
                    "temperature": s.temperature,
                }
                for s in segments
            ],
        }
        stem = os.path.splitext(os.path.basename(path))[0]
        with open(os.path.join(args.output_dir, stem + ".json"), "w", encoding="utf-8") as out:
            json.dump(report, out, ensure_ascii=False, indent=2)
        print(os.path.join(args.output_dir, stem + ".json"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
