#!/usr/bin/env bash
# Prints the level of the program's own vector kernels this machine supports (portable, avx2 or
# avx512_vnni), read from the operating system, for the test that checks the program's detection.
set -euo pipefail
flags=$(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null || true)
has() { grep -qw "$1" <<<"$flags"; }
if has avx512f && has avx512bw && has avx512_vnni; then
  echo avx512_vnni
elif has avx2 && has fma; then
  echo avx2
else
  echo portable
fi
