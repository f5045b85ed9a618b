#!/usr/bin/env bash
# Builds the whole program and its tests for 64-bit Windows with MinGW-w64, against dependencies
# built from Debian's own sources (scripts/windows-deps.sh, cached outside the checkout), runs the
# tests under Wine, then makes the portable folder and its zip under build/ and checks the zip by
# unpacking it into a fresh folder and running both programs from there in a fresh Wine prefix.
#
# Environment:
#   ZT_GOLDEN_DIR       reference data for the golden tests and the zip check's audio
#   ZT_FIXTURE_REPLAY   media fixtures recorded by the native test run (default build/fixtures)
#   ZT_VAD_WEIGHTS      Silero VAD weights to ship in the zip's models/ folder
#                       (default ZT_GOLDEN_DIR/pipeline/vad/silero_vad_v6.onnx when present)
#   ZT_ONEDNN_TARBALL   passed on to scripts/windows-deps.sh
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
target=x86_64-w64-mingw32
cxx=$target-g++-posix
build=build/mingw
jobs=${ZT_JOBS:-$(nproc)}

fail() {
  echo "windows-cross-test: $*" >&2
  exit 1
}

for tool in "$cxx" "$wine" $target-objdump zip unzip; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing; run scripts/install-deps.sh"
done

started=$(date +%s)
mapfile -t prefixes < <(bash scripts/windows-deps.sh)
[ ${#prefixes[@]} -gt 0 ] || fail "the dependencies were not built"
echo "windows-cross-test: dependencies ready after $(($(date +%s) - started)) s"

prefix_of() {
  local prefix
  for prefix in "${prefixes[@]}"; do
    case ${prefix##*/} in "$1"-*) echo "$prefix" ;; esac
  done
}
qt=$(prefix_of qtbase)

# Where the DLLs come from: the dependencies, then the compiler's and MinGW's runtime libraries.
dll_dirs=()
for prefix in "${prefixes[@]}"; do
  [ -d "$prefix/bin" ] && dll_dirs+=("$prefix/bin")
done
dll_dirs+=("$(dirname "$("$cxx" -print-file-name=libstdc++-6.dll)")" "/usr/$target/lib")

windows_path() { echo "Z:${1//\//\\}"; }

# ---- build ----
pkg_config_dirs=()
for prefix in "${prefixes[@]}"; do
  [ -d "$prefix/lib/pkgconfig" ] && pkg_config_dirs+=("$prefix/lib/pkgconfig")
done
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
(
  IFS=:
  export PKG_CONFIG_LIBDIR="${pkg_config_dirs[*]}" PKG_CONFIG_SYSROOT_DIR=
  IFS=';'
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZT_BUILD_TESTS=ON \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchains/mingw-w64-x86_64.cmake" \
    -DCMAKE_FIND_ROOT_PATH="${prefixes[*]}" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake "${launcher[@]}"
)
nice -n 10 cmake --build "$build" -j "$jobs"
echo "windows-cross-test: built after $(($(date +%s) - started)) s"

# ---- tests under Wine ----
# Wine says nothing of its own, except why a library could not be loaded.
export WINEDEBUG=-all,err+module
export WINEDLLOVERRIDES="mscoree,mshtml="
# Linux grants AMX only to programs that ask for it, as Windows programs never do; oneDNN would
# die at its first AMX instruction under Wine.
if grep -qw amx_tile /proc/cpuinfo; then export ONEDNN_MAX_CPU_ISA=AVX512_CORE_VNNI; fi
# The Windows build must pick the same vector kernels as the Linux one on this processor.
ZT_EXPECTED_CPU_LEVEL=${ZT_EXPECTED_CPU_LEVEL:-$(bash scripts/cpu-level.sh)}
export ZT_EXPECTED_CPU_LEVEL

new_wine_prefix() {
  export WINEPREFIX=$1
  rm -rf "$WINEPREFIX"
  "$wine" cmd /c exit >/dev/null 2>&1 || fail "Wine could not start in $WINEPREFIX"
}

new_wine_prefix "$repo/$build/wineprefix"
wine_dirs=()
for dir in "${dll_dirs[@]}"; do wine_dirs+=("$(windows_path "$dir")"); done
fixtures=${ZT_FIXTURE_REPLAY:-$repo/build/fixtures}
if [ -d "$fixtures" ]; then
  export ZT_FIXTURE_REPLAY=$fixtures
else
  echo "windows-cross-test: no recorded media fixtures in $fixtures (the native test run" \
    "records them): the media tests skip" >&2
  unset ZT_FIXTURE_REPLAY
fi
# Qt's Russian catalogue, which the program looks for beside itself on Windows: beside the window's
# tests too, as in the portable folder.
qt_russian=/usr/share/qt6/translations/qtbase_ru.qm
mkdir -p "$build/tests/app/window/translations"
cp "$qt_russian" "$build/tests/app/window/translations/"
starts_log=$build/wine-starts.log
rm -f "$starts_log"
tests_status=0
(
  IFS=';'
  export WINEPATH="${wine_dirs[*]}" ZT_WINE_START_LOG=$repo/$starts_log
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
) || tests_status=$?
if [ -f "$starts_log" ]; then
  echo "windows-cross-test: Wine did not start some test programs at the first attempt:" >&2
  cat "$starts_log" >&2
fi
[ "$tests_status" -eq 0 ] || fail "tests failed under Wine"
echo "windows-cross-test: tests done after $(($(date +%s) - started)) s"

# ---- the portable folder and its zip ----
version=$(sed -n 's/^project(zoltiv_transcriber VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=ZOLTIV-TRANSCRIBER-$version-windows-x64
portable=build/$name
rm -rf "$portable" "build/$name.zip"
mkdir -p "$portable/plugins/platforms" "$portable/plugins/styles" "$portable/translations" \
  "$portable/models"
cp "$build/app/window/zoltiv-transcriber.exe" "$build/tools/transcribe/zoltiv-transcribe.exe" \
  "$portable/"
cp "$qt/plugins/platforms/qwindows.dll" "$qt/plugins/platforms/qoffscreen.dll" \
  "$portable/plugins/platforms/"
cp "$qt/plugins/styles/"*.dll "$portable/plugins/styles/"
cp "$qt_russian" "$portable/translations/"
# Qt looks for its plugins and translations relative to this folder.
printf '[Paths]\r\nPrefix = .\r\n' >"$portable/qt.conf"
sed 's/$/\r/' packaging/windows/README.txt >"$portable/README.txt"
vad_weights=${ZT_VAD_WEIGHTS:-${ZT_GOLDEN_DIR:+$ZT_GOLDEN_DIR/pipeline/vad/silero_vad_v6.onnx}}
if [ -n "$vad_weights" ] && [ -f "$vad_weights" ]; then
  cp "$vad_weights" "$portable/models/silero_vad_v6.onnx"
fi

# Every DLL that any binary in the folder imports is either beside the programs or part of
# Windows itself (present in a fresh Wine prefix's system folder); anything else is an error.
system32=$WINEPREFIX/drive_c/windows/system32
queue=()
while IFS= read -r -d '' binary; do queue+=("$binary"); done < <(find "$portable" -name '*.exe' -print0 -o -name '*.dll' -print0)
while [ ${#queue[@]} -gt 0 ]; do
  binary=${queue[0]}
  queue=("${queue[@]:1}")
  while read -r dll; do
    [ -n "$dll" ] || continue
    # API sets name contracts of Windows itself, which its loader maps to system libraries.
    case ${dll,,} in api-ms-win-* | ext-ms-*) continue ;; esac
    [ -n "$(find "$portable" -maxdepth 1 -iname "$dll" -print -quit)" ] && continue
    found=
    for dir in "${dll_dirs[@]}"; do
      found=$(find "$dir" -maxdepth 1 -iname "$dll" -print -quit)
      [ -n "$found" ] && break
    done
    if [ -n "$found" ]; then
      cp "$found" "$portable/"
      queue+=("$portable/${found##*/}")
    elif [ -z "$(find "$system32" -maxdepth 1 -iname "$dll" -print -quit)" ]; then
      fail "${binary##*/} needs $dll, which is neither built nor part of Windows"
    fi
  done < <($target-objdump -p "$binary" | sed -n 's/^[[:space:]]*DLL Name: //p')
done
(cd build && zip -qr9 "$name.zip" "$name")
echo "windows-cross-test: build/$name.zip ($(du -h "build/$name.zip" | cut -f1))"

# ---- the zip as a user gets it ----
check=$(mktemp -d "${TMPDIR:-/tmp}/zt-portable.XXXXXX")
trap 'WINEPREFIX=$check/wineprefix $wineserver -k 2>/dev/null || true; rm -rf "$check"' EXIT
unzip -q "build/$name.zip" -d "$check"
unpacked=$check/$name
# A generated model where the portable rule looks for it: models/faster-whisper-small.
(
  IFS=';'
  export WINEPATH="${wine_dirs[*]}"
  "$wine" "$build/tools/make-test-model/make-test-model.exe" --out \
    "$(windows_path "$unpacked/models/faster-whisper-small")" --dtype int8 --seed 3 >/dev/null
) || fail "make-test-model failed"
new_wine_prefix "$check/wineprefix"
audio=${ZT_GOLDEN_DIR:+$ZT_GOLDEN_DIR/pipeline/audio/audio_d_ru_9s.wav}
if [ -z "$audio" ] || [ ! -f "$audio" ]; then
  audio=$check/tone.wav
  sox -n -r 16000 -c 1 -b 16 "$audio" synth 3 sine 300
fi
mkdir "$check/out"
"$wine" "$unpacked/zoltiv-transcribe.exe" --language ru --output-dir "$(windows_path "$check/out")" \
  "$(windows_path "$audio")" || fail "the unpacked command-line program failed"
[ -n "$(find "$check/out" -type f -print -quit)" ] || fail "the unpacked program wrote no result"
echo "windows-cross-test: the unpacked command-line program transcribed ${audio##*/}"
# Real weights: the unpacked program's segments in float32 equal the native build's on the same
# speech (the native Release build of the real-model tests; skipped when the hub is out of reach).
if [ -x build/release/tools/transcribe/zoltiv-transcribe ]; then
  bash scripts/real-model-wine-check.sh "$unpacked/zoltiv-transcribe.exe" \
    build/release/tools/transcribe/zoltiv-transcribe
else
  echo "windows-cross-test: no native Release build (scripts/real-model-tests.sh makes it): the" \
    "real-weights comparison skips" >&2
fi

# The window: it has started once Qt has loaded its platform plugin and it is still running after.
# The program takes no argument or setting of ours, none that would close it either, so this run
# is stopped from outside by killing its Wine process; the probe below shows that the same window,
# closed as a user closes it, ends with 0.
log=$check/window.log
WINEDEBUG=+loaddll "$wine" "$unpacked/zoltiv-transcriber.exe" -platform offscreen >"$log" 2>&1 &
window=$!
for _ in $(seq 120); do
  grep -qi 'qoffscreen.dll' "$log" && break
  kill -0 "$window" 2>/dev/null || break
  sleep 0.5
done
grep -qi 'qoffscreen.dll' "$log" || fail "the unpacked window did not start: $(tail -5 "$log")"
sleep 1
kill -0 "$window" 2>/dev/null || fail "the unpacked window stopped: $(grep -v 'Loaded\|Unload' "$log" | tail -5)"
kill -9 "$window"
wait "$window" 2>/dev/null || true
echo "windows-cross-test: the unpacked window started (offscreen)"
# The window as the program runs it, closed through its close event after the time it is given:
# a test program, copied into the unpacked folder (never into the zip) so that it loads the
# package's libraries and plugins.
cp "$build/tests/tools/window_close_probe/window-close-probe.exe" "$unpacked/"
probe_status=0
timeout -s KILL 120 "$wine" "$unpacked/window-close-probe.exe" 4000 -platform offscreen \
  >"$check/probe.log" 2>&1 || probe_status=$?
[ "$probe_status" -eq 0 ] ||
  fail "the unpacked window ended with $probe_status when closed: $(tail -5 "$check/probe.log")"
echo "windows-cross-test: the unpacked window ended with 0 when closed"

# ---- ending cleanly, many times ----
# Every run of a program must end by itself with 0: within a few seconds of its last line for the
# command-line program, soon after its close event for the window. A run still alive after that
# counts as a hang and is then stopped, so that the step can report it and go on.
stress=$check/stress
mkdir -p "$stress"
exit_grace=15
runs=0
crashes=0
hangs=0
# await_run <name> <pid> <log> <seconds allowed in all>: waits for the run and counts its ending.
await_run() {
  local name=$1 pid=$2 log=$3 allowed=$4 started_at status last_change
  started_at=$(date +%s)
  while kill -0 "$pid" 2>/dev/null; do
    last_change=$(stat -c %Y "$log")
    if [ $(($(date +%s) - last_change)) -gt "$exit_grace" ] && grep -q 'готово\|ошибка' "$log" ||
      [ $(($(date +%s) - started_at)) -gt "$allowed" ]; then
      echo "windows-cross-test: $name did not end: $(tail -2 "$log" | tr '\n' ' ')" >&2
      hangs=$((hangs + 1))
      kill -9 "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      return
    fi
    sleep 0.5
  done
  status=0
  wait "$pid" || status=$?
  runs=$((runs + 1))
  if [ "$status" -ne 0 ]; then
    crashes=$((crashes + 1))
    echo "windows-cross-test: $name ended with status $status: $(tail -2 "$log" | tr '\n' ' ')" >&2
  fi
}
variants=("--compute-type int8" "--compute-type int8 --no-vad" "--compute-type float32"
  "--compute-type float32 --no-vad")
together=$((jobs < 4 ? jobs : 4))
for ((first = 0; first < 20; first += together)); do
  pids=()
  for ((i = first; i < first + together && i < 20; i++)); do
    mkdir -p "$stress/out$i"
    # shellcheck disable=SC2086 # the variant is a list of words
    "$wine" "$unpacked/zoltiv-transcribe.exe" ${variants[i % 4]} --language ru --output-dir \
      "$(windows_path "$stress/out$i")" "$(windows_path "$audio")" >"$stress/cli$i.log" 2>&1 &
    pids+=("$!")
  done
  for ((i = first; i < first + ${#pids[@]}; i++)); do
    await_run "command-line run $i (${variants[i % 4]})" "${pids[i - first]}" "$stress/cli$i.log" 600
  done
done
cli_counts="runs $runs, crashes at exit $crashes, hangs $hangs"
runs=0 crashes=0 hangs=0
for i in $(seq 10); do
  "$wine" "$unpacked/window-close-probe.exe" 2000 -platform offscreen >"$stress/window$i.log" 2>&1 &
  await_run "window start $i" "$!" "$stress/window$i.log" 120
done
echo "windows-cross-test: command-line program: $cli_counts; window: runs $runs," \
  "crashes at exit $crashes, hangs $hangs"
[ "$cli_counts" = "runs 20, crashes at exit 0, hangs 0" ] && [ "$runs" -eq 10 ] &&
  [ "$crashes" -eq 0 ] && [ "$hangs" -eq 0 ] || fail "a program did not end cleanly every time"

# ---- nothing left behind ----
# No process of ours may outlive the step in the prefixes it made; Wine's own services (under
# C:\windows) go with their wineserver.
left=()
for proc in /proc/[0-9]*; do
  prefix=$({ tr '\0' '\n' <"$proc/environ"; } 2>/dev/null | sed -n 's/^WINEPREFIX=//p') || continue
  [ "$prefix" = "$repo/$build/wineprefix" ] || [ "$prefix" = "$check/wineprefix" ] || continue
  command=$({ tr '\0' ' ' <"$proc/cmdline"; } 2>/dev/null) || continue
  case ${command,,} in *.exe*) ;; *) continue ;; esac
  case ${command,,} in *'c:\windows\'*) continue ;; esac
  left+=("${proc#/proc/} $command")
done
[ ${#left[@]} -eq 0 ] || fail "still running after the step: ${left[*]}"
echo "windows-cross-test: no program process left; all done after $(($(date +%s) - started)) s"
