#!/usr/bin/env bash
# Fails when a source of the speech engine includes a header from a folder that the level table in
# recognizer/README.md puts above its own, or when an engine folder is missing from that table.
# The table's rows read "| <level number> | <name> | `folder/`, … | … |"; a folder may include
# its own level and the levels below. Plain bash, grep and awk, as Git for Windows has them.
set -euo pipefail
cd "$(dirname "$0")/../recognizer"

# "folder level" per line, from the table.
levels=$(awk -F'|' '
  $2 ~ /^ *[0-9]+ *$/ {
    level = $2 + 0
    cells = $4
    while (match(cells, /`[a-z_]+\/`/)) {
      print substr(cells, RSTART + 1, RLENGTH - 3), level
      cells = substr(cells, RSTART + RLENGTH)
    }
  }' README.md)
if [ -z "$levels" ]; then
  echo "check-engine-levels: no level table found in recognizer/README.md" >&2
  exit 1
fi

level_of() {
  printf '%s\n' "$levels" | awk -v folder="$1" '$1 == folder { print $2; exit }'
}

failures=0
for dir in */; do
  folder=${dir%/}
  # include/ holds the public header, which every level may use; it is not a level.
  [ "$folder" = include ] && continue
  [ -f "$folder/CMakeLists.txt" ] || continue
  own=$(level_of "$folder")
  if [ -z "$own" ]; then
    echo "recognizer/$folder/ is not in the level table of recognizer/README.md"
    failures=$((failures + 1))
    continue
  fi
  while IFS=: read -r file line included; do
    target=${included%%/*}
    theirs=$(level_of "$target")
    # Folders outside the engine (the public header, transcriber_core) are below every level.
    [ -z "$theirs" ] && continue
    if [ "$theirs" -gt "$own" ]; then
      echo "recognizer/$file:$line: $folder/ (level $own) includes $included (level $theirs)"
      failures=$((failures + 1))
    fi
  done < <(grep -rnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/[^"]+"' \
             --include='*.h' --include='*.cpp' "$folder" |
           sed -E 's/^([^:]+):([0-9]+):.*"([^"]+)"$/\1:\2:\3/')
done

if [ "$failures" -gt 0 ]; then
  echo "check-engine-levels: $failures include(s) against the level table" >&2
  exit 1
fi
echo "check-engine-levels: every engine include runs to its own level or below"
