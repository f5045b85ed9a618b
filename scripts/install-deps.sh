#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test. Idempotent: when all
# are present it only checks and returns.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # window
  qt6-base-dev
  # media
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  # matrix kernels, download, JSON, Unicode, compression ratio
  libdnnl-dev libcurl4-openssl-dev nlohmann-json3-dev libutf8proc-dev zlib1g-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # test-time tools: a display for window tests, speech and audio fixtures, fonts with Cyrillic
  xvfb xauth espeak-ng sox ffmpeg fonts-liberation2 python3 imagemagick
  # Windows build whose tests run under Wine: MinGW-w64 compilers (POSIX threads), Debian's source
  # packages of the dependencies (dpkg-dev; FFmpeg's assembly needs nasm), host Qt tools and Qt's
  # Russian translations for the Windows Qt, zlib for MinGW, the portable zip
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 dpkg-dev nasm
  qt6-base-dev-tools qt6-translations-l10n libz-mingw-w64-dev zip unzip
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  "${missing[@]}"
