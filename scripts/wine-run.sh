#!/usr/bin/env bash
# Runs one Windows test program of the MinGW build under Wine, for CTest:
#   wine-run.sh <wine loader> <program> [arguments...]
#
# Now and then Wine fails to start a program at all: it ends at once with the status of its loader
# (a library not found or not initialised, an address range taken) before the program prints a
# line. Such a start, and only such a start, is tried once more. A program that printed anything
# of its own, or ended with any other status, is never run again: its result stands. Every retried
# start is written to $ZT_WINE_START_LOG when that is set, so the run's log says so even when the
# second start passed.
set -uo pipefail
wine=$1
shift
output=$(mktemp "${TMPDIR:-/tmp}/zt-wine-run.XXXXXX") || exit 1
trap 'rm -f "$output"' EXIT

run() {
  "$wine" "$@" 2>&1 | tee "$output"
  return "${PIPESTATUS[0]}"
}

# Wine's own lines ("0024:err:module:…") do not count as the program's output.
printed_nothing() { ! grep -qvE '^[0-9a-f]{4}:(err|warn|fixme|trace):' "$output"; }

# A Windows status reaches Linux as its lowest byte: STATUS_NO_MEMORY (…17), CONFLICTING_ADDRESSES
# (…18), DLL_NOT_FOUND (…35), ENTRYPOINT_NOT_FOUND (…39), DLL_INIT_FAILED (…42), INVALID_IMAGE_FORMAT
# (…7b).
loader_status() {
  case $1 in 23 | 24 | 53 | 57 | 66 | 123) return 0 ;; *) return 1 ;; esac
}

run "$@"
status=$?
if [ "$status" -ne 0 ] && loader_status "$status" && printed_nothing; then
  note="wine-run: Wine did not start ${1##*/} (status $status, nothing printed); starting it again"
  echo "$note" >&2
  if [ -n "${ZT_WINE_START_LOG:-}" ]; then
    { echo "$note"; sed 's/^/  /' "$output"; } >>"$ZT_WINE_START_LOG"
  fi
  run "$@"
  status=$?
  [ -n "${ZT_WINE_START_LOG:-}" ] && echo "  the second start ended with status $status" >>"$ZT_WINE_START_LOG"
fi
exit "$status"
