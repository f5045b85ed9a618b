# Sourced by the scripts that run the program on real Whisper weights: finds Python, makes the
# speech clips (tests/speech) and fetches the model once into a cache outside the checkout.
#
# Environment:
#   ZT_REAL_MODEL_CACHE  where fetched models and the program's lasting data folder live
#                        (default ${XDG_CACHE_HOME:-$HOME/.cache}/zoltiv-transcriber/real-models)
#   ZT_REAL_MODEL_REPOS  the hub repositories the tests run (default: openai/whisper-tiny, the
#                        smallest served, for English, and openai/whisper-small for Russian,
#                        which tiny and base do not recognise when espeak-ng speaks it)
#   ZT_REAL_MODEL_REPO   the one repository the Wine check runs (default openai/whisper-tiny)
#   ZT_NO_PIPER=1        espeak-ng voices only, without setting up Piper
#   ZT_VAD_WEIGHTS       the voice detector's weights (default ZT_GOLDEN_DIR/pipeline/vad/...)

real_model_cache=${ZT_REAL_MODEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zoltiv-transcriber/real-models}
real_model_repos=${ZT_REAL_MODEL_REPOS:-openai/whisper-tiny openai/whisper-small}
real_model_repo=${ZT_REAL_MODEL_REPO:-openai/whisper-tiny}
speech_dir=$PWD/build/speech
speech_venv=$PWD/build/speech-venv

# Debian's own Python where it is there (the install lists bring it, with venv), so the test
# command runs the same interpreter on every machine; otherwise whichever is on PATH.
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3 || command -v python || true)
[ -n "$python" ] || { echo "real-model: Python 3 is missing" >&2; exit 1; }
case "$(uname -s)" in
  MINGW* | MSYS* | CYGWIN*) venv_bin=Scripts ;;
  *) venv_bin=bin ;;
esac

# Piper's neural voices where its package installs; espeak-ng alone otherwise, said once.
# make_speech [TEXTS OUT]: the clips of tests/speech/texts in build/speech, or of TEXTS in OUT.
make_speech() {
  local texts=${1:-} out=${2:-$speech_dir}
  local piper_args=()
  if [ "${ZT_NO_PIPER:-}" != 1 ]; then
    if [ ! -x "$speech_venv/$venv_bin/piper" ]; then
      "$python" -m venv "$speech_venv" >/dev/null 2>&1 &&
        "$speech_venv/$venv_bin/python" -m pip install -q piper-tts >/dev/null 2>&1 ||
        echo "real-model: piper-tts could not be installed; espeak-ng voices only" >&2
    fi
    [ -x "$speech_venv/$venv_bin/piper" ] && piper_args=(--piper "$speech_venv/$venv_bin/piper")
  fi
  "$python" tests/speech/synthesise.py --out "$out" ${texts:+--texts "$texts"} "${piper_args[@]}" >&2
}

# Prints what --model gets; exit code 3 when the hub cannot be reached. A program that fetches hub
# repositories itself (its usage names the hub) is given the repository id, and fetches it into
# its lasting data folder (prepare_real_model_home); otherwise the checkpoint is fetched here and
# its folder given.
fetch_real_model() {
  local program=$1
  if "$program" --help 2>&1 | grep -q 'huggingface.co'; then
    "$python" tests/speech/fetch_model.py "$real_model_repo" --probe || return
    echo "$real_model_repo"
    return
  fi
  "$python" tests/speech/fetch_model.py "$real_model_repo" --cache "$real_model_cache"
}

# The program's data folder between runs: the voice detector's weights go into it once.
prepare_real_model_home() {
  export ZT_REAL_MODEL_HOME=$real_model_cache/home
  mkdir -p "$ZT_REAL_MODEL_HOME"
  local weights=${ZT_VAD_WEIGHTS:-${ZT_GOLDEN_DIR:+$ZT_GOLDEN_DIR/pipeline/vad/silero_vad_v6.onnx}}
  if [ -n "$weights" ] && [ -f "$weights" ]; then export ZT_VAD_WEIGHTS=$weights; fi
}
