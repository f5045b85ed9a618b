#!/usr/bin/env bash
# Installs the reference pipeline (faster-whisper on CTranslate2) into a virtual environment under
# build/, for comparison runs only: nothing of it is linked into or shipped with the program.
# Converts the hub's openai/whisper-tiny and -small checkpoints into the converted folder layout
# that both engines then read, so every comparison runs on the very same weights.
#
#   scripts/reference/setup.sh            # venv + tiny + small
#   ZT_REFERENCE_MODELS=tiny scripts/reference/setup.sh
#
# Environment: ZT_REFERENCE_VENV (default build/reference-venv),
# ZT_REFERENCE_MODEL_DIR (default ~/.cache/zoltiv-transcriber/reference-models, outside the
# checkout so that clean clones keep the converted folders).
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
venv="${ZT_REFERENCE_VENV:-$root/build/reference-venv}"
models_dir="${ZT_REFERENCE_MODEL_DIR:-$HOME/.cache/zoltiv-transcriber/reference-models}"
models="${ZT_REFERENCE_MODELS:-tiny small}"

case "$(uname -s)" in
  MINGW* | MSYS* | CYGWIN*) bin="$venv/Scripts" ;;
  *) bin="$venv/bin" ;;
esac

if [ ! -x "$bin/python" ] && [ ! -x "$bin/python.exe" ]; then
  python3 -m venv "$venv"
fi
py="$bin/python"

# PyAV 19 dropped an argument that faster-whisper 1.2.1 passes when it opens a file.
"$py" -m pip install --quiet "faster-whisper==1.2.1" "ctranslate2>=4,<5" "av>=11,<19" psutil
# The converter reads the hub checkpoint through transformers, which needs torch. Only its CPU
# part runs, but the index's Linux wheel will not even import without the GPU libraries it
# depends on (a few gigabytes), so they come along, and only when a folder is still to convert.
converter_ready() {
  "$py" -c "import torch, transformers" 2>/dev/null ||
    "$py" -m pip install --quiet "transformers>=4.40,<5" torch
}

mkdir -p "$models_dir"
for size in $models; do
  out="$models_dir/$size"
  if [ -f "$out/model.bin" ] && [ -f "$out/tokenizer.json" ]; then
    echo "reference: $out already converted"
    continue
  fi
  converter_ready
  rm -rf "$out.partial"
  "$bin/ct2-transformers-converter" --model "openai/whisper-$size" --output_dir "$out.partial" \
    --copy_files tokenizer.json preprocessor_config.json --quantization float16
  rm -rf "$out"
  mv "$out.partial" "$out"
  echo "reference: converted openai/whisper-$size into $out"
done
