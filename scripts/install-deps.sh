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
  # Windows cross-build whose tests run under Wine
  g++-mingw-w64-x86-64 wine64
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
