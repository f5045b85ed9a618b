#!/usr/bin/env bash
# Installs the Debian packages the project needs, in sets by purpose:
#   --start   what the built program needs to run
#   --build   what configuring and compiling read: toolchain, headers, CMake package files
#   --test    what the test command needs beyond building: test libraries, fixture tools, the
#             Windows cross-build and Wine, sanitizer and fuzzing tools
#   --all     all of the above
# With no set named it installs the build set. --list prints the chosen packages, one a line,
# instead of installing them (scripts/check-dependency-owners.sh reads the lists that way).
#
# Every package is installed without its Recommends, so each set has to name whatever it needs that
# only a Recommends would bring. Idempotent: when everything is present it returns after one
# dpkg query, without touching the network.
set -euo pipefail

start_packages=(
  # the libraries the program links against
  libqt6widgets6 libavformat59 libavcodec59 libswresample4 libavutil57 libdnnl2 libcurl4
  libutf8proc2 zlib1g
  # the model download goes over HTTPS (libcurl4 only recommends the certificates)
  ca-certificates
  # the window's text font ("Arial" is substituted by the metric-compatible Liberation Sans)
  fonts-liberation2
  # Qt's own texts in Russian (file dialogs, standard buttons, text fields' context menus)
  qt6-translations-l10n
)

build_packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config
  # window
  qt6-base-dev
  # media
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  # matrix kernels: dnnl-config.cmake insists on OpenCL, which libdnnl-dev only recommends
  libdnnl-dev ocl-icd-opencl-dev
  # download, JSON, Unicode, compression ratio
  libcurl4-openssl-dev nlohmann-json3-dev libutf8proc-dev zlib1g-dev
)

test_packages=(
  # test and benchmark libraries (googletest holds the sources the cross-build compiles)
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # fixtures: synthetic speech, audio conversion, other containers and codecs
  espeak-ng sox ffmpeg
  # the speech fixtures' scripts, and the virtual environment the neural voices are installed in
  python3 python3-venv
  # the window's tests and screenshots: fonts with Cyrillic, a virtual display, image tools
  fonts-liberation2 xvfb xauth imagemagick
  # the Windows build, whose tests run under Wine: MinGW-w64 compilers (POSIX threads), Debian's
  # source packages of the dependencies (dpkg-dev; FFmpeg's assembly needs nasm), host Qt tools,
  # zlib for MinGW, the portable zip
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 dpkg-dev nasm
  qt6-base-dev-tools libz-mingw-w64-dev zip unzip
  # fuzzing targets are built with clang's libFuzzer, sanitizer runtimes and OpenMP; CMake takes
  # LLVM's archiver and binary tools for a clang build whenever they are installed, so they are
  # always installed and the fuzz build is the same on every machine
  clang libclang-rt-14-dev libomp-dev llvm lld
)

usage() {
  echo "usage: $0 [--start] [--build] [--test] [--all] [--list]" >&2
  exit 2
}

chosen=()
list_only=false
for argument in "$@"; do
  case "$argument" in
    --start) chosen+=("${start_packages[@]}") ;;
    --build) chosen+=("${build_packages[@]}") ;;
    --test) chosen+=("${test_packages[@]}") ;;
    --all) chosen+=("${start_packages[@]}" "${build_packages[@]}" "${test_packages[@]}") ;;
    --list) list_only=true ;;
    *) usage ;;
  esac
done
[ ${#chosen[@]} -eq 0 ] && chosen=("${build_packages[@]}")
mapfile -t chosen < <(printf '%s\n' "${chosen[@]}" | sort -u)

if $list_only; then
  printf '%s\n' "${chosen[@]}"
  exit 0
fi

mapfile -t installed < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${chosen[@]}" \
  2>/dev/null | awk '$1 == "ii" { print $2 }' | sort -u)
mapfile -t missing < <(comm -23 <(printf '%s\n' "${chosen[@]}") \
  <(printf '%s\n' "${installed[@]}"))
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: not root and sudo is missing; as root run: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  "${missing[@]}"
