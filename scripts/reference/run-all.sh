#!/usr/bin/env bash
# One command for the whole comparison with the reference pipeline: installs it and converts the
# models (once), builds our Release tools, then prints the fidelity and word error rate tables and
# the speed and memory table.
#
#   scripts/reference/run-all.sh SPEECH_FOLDER [BENCH_FILE...]
#
# SPEECH_FOLDER holds .wav files named ru_*, en_* or anything else (detected language), each with
# the spoken text beside it as .txt for the word error rate. BENCH_FILE defaults to the folder's
# first file. ZT_BENCH_RUNS (default 3) runs of each engine at each thread count.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
speech="${1:?usage: $0 SPEECH_FOLDER [BENCH_FILE...]}"
shift
"$root/scripts/reference/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" -j4 --target zoltiv-transcribe

case "$(uname -s)" in
  MINGW* | MSYS* | CYGWIN*) py="${ZT_REFERENCE_VENV:-$root/build/reference-venv}/Scripts/python" ;;
  *) py="${ZT_REFERENCE_VENV:-$root/build/reference-venv}/bin/python" ;;
esac

"$py" "$root/scripts/reference/compare.py" --set "$speech" --model small
if [ $# -eq 0 ]; then
  set -- "$(ls "$speech"/*.wav | head -n 1)"
fi
"$py" "$root/scripts/reference/bench.py" --model small --runs "${ZT_BENCH_RUNS:-3}" --files "$@"
