#!/usr/bin/env bash
# Checks that everything a build read from outside the checkout, and every command the tests run,
# comes from a Debian package that scripts/install-deps.sh installs, directly or through Depends or
# Pre-Depends. Recommends do not count: the install script leaves them out, so a package that is
# only recommended, or merely happens to be on this machine, would let the build pass here and
# fail on a fresh one.
#
# Debian hosts only, by nature: it asks dpkg who owns each file. Run it after building:
#   scripts/check-dependency-owners.sh [--leave-out PACKAGE]... BUILD_FOLDER...
# Build folders that do not exist are passed over (the Windows cross-build is not always there).
# --leave-out checks as if the lists did not name PACKAGE, to see what would break without it.
#
# Read from each build folder: the compiler's dependency records (ninja -t deps), the files CMake
# read while configuring (the inputs of build.ninja's re-run rule), the libraries on the link lines
# and the tools configuring chose (CMakeCache.txt). A file that belongs to no package fails the
# check too, unless it lies under a prefix the build was pointed at outside /usr (dependencies the
# project builds itself).
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD

# The external commands the test command and the tests run, besides the compilers and tools the
# build folders name.
test_commands=(cmake ctest ninja espeak-ng sox ffmpeg /usr/bin/python3)
wine_loader=/usr/lib/wine/wine64 # Debian keeps it off PATH
cross_compiler=x86_64-w64-mingw32-g++-posix

leave_out=()
folders=()
while [ $# -gt 0 ]; do
  case "$1" in
    --leave-out)
      [ $# -ge 2 ] || { echo "check-dependency-owners: --leave-out needs a package" >&2; exit 2; }
      leave_out+=("$2")
      shift 2
      ;;
    -*) echo "usage: $0 [--leave-out PACKAGE]... BUILD_FOLDER..." >&2; exit 2 ;;
    *) folders+=("$1"); shift ;;
  esac
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- the closure of the install lists through Depends and Pre-Depends ----
bash scripts/install-deps.sh --list --all |
  grep -vxF -f <(printf '%s\n' "${leave_out[@]+"${leave_out[@]}"}" "") >"$work/listed" || true
dpkg-query -W -f='${db:Status-Abbrev}\t${Package}\t${Provides}\t${Pre-Depends}, ${Depends}\n' \
  >"$work/installed"
awk -F'\t' '
  function bare(name) {  # "libfoo:any (>= 1.2)" -> "libfoo"
    sub(/^ +/, "", name); sub(/[ (].*$/, "", name); sub(/:.*$/, "", name)
    return name
  }
  NR == FNR { queue[++tail] = $1; next }
  substr($1, 1, 2) != "ii" { next }
  {
    installed[$2] = 1
    depends[$2] = depends[$2] "," $4
    n = split($3, provided, ",")
    for (i = 1; i <= n; i++) {
      name = bare(provided[i])
      if (name != "" && !(name in provider)) provider[name] = $2
    }
  }
  END {
    for (head = 1; head <= tail; head++) {
      package = queue[head]
      if (package in closure) continue
      if (!(package in installed)) { print "not installed\t" package > "/dev/stderr"; continue }
      closure[package] = 1
      print package
      n = split(depends[package], clauses, ",")
      for (i = 1; i <= n; i++) {
        # Of alternatives "a | b", apt would take the first it can; here that is the first present.
        m = split(clauses[i], alternatives, "|")
        for (j = 1; j <= m; j++) {
          name = bare(alternatives[j])
          if (name in installed) { queue[++tail] = name; break }
          if (name in provider) { queue[++tail] = provider[name]; break }
        }
      }
    }
  }' "$work/listed" "$work/installed" >"$work/closure" 2>"$work/not-installed"
if [ -s "$work/not-installed" ]; then
  echo "check-dependency-owners: listed but not installed (run scripts/install-deps.sh --all):" \
    "$(cut -f2 "$work/not-installed" | tr '\n' ' ')" >&2
  exit 1
fi

# ---- the files, each with where it was read ("origin<TAB>path") ----
ninja_words() { # splits ninja's escaped path lists into one path a line
  sed -e 's/\$ /\x01/g' -e 's/\$:/:/g' -e 's/\$\$/$/g' | tr ' ' '\n' | tr '\001' ' '
}
resolve_library() { # -lNAME as the given compiler's linker would find it
  local compiler=$1 name=$2 file found
  for file in "lib$name.so" "lib$name.dll.a" "lib$name.a"; do
    found=$("$compiler" -print-file-name="$file")
    if [ "$found" != "$file" ]; then echo "$found"; return; fi
  done
}

: >"$work/files.raw"
: >"$work/skipped-roots"
for folder in "${folders[@]+"${folders[@]}"}"; do
  [ -f "$folder/build.ninja" ] || continue
  origin=$folder
  folder_path=$(realpath "$folder")
  # A toolchain file sets the compiler without caching it; CMake's record of the compiler it
  # identified has it either way.
  compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' \
    "$folder"/CMakeFiles/*/CMakeCXXCompiler.cmake 2>/dev/null | head -n 1)
  if [ -z "$compiler" ]; then
    echo "check-dependency-owners: $folder: no C++ compiler recorded (configure it first)" >&2
    exit 1
  fi
  {
    ninja -C "$folder" -t deps | sed -n 's/^    //p'
    awk '/^build build\.ninja:/ { on = 1 } on { print; if ($0 !~ /\$$/) exit }' \
      "$folder/build.ninja" | ninja_words
    sed -n 's/^  LINK_LIBRARIES = //p' "$folder/build.ninja" | tr ' ' '\n' | sort -u |
      while read -r word; do
        case "$word" in
          -l*) resolve_library "$compiler" "${word#-l}" ;;
          /*) echo "$word" ;;
        esac
      done
    grep -E '^(CMAKE_[A-Z_]+|PKG_CONFIG_EXECUTABLE):FILEPATH=/' "$folder/CMakeCache.txt" | cut -d= -f2-
    # Prefixes the build was pointed at (its own dependencies) are recorded for the exemption.
    sed -n 's/^CMAKE_\(PREFIX\|FIND_ROOT\)_PATH:[A-Z]*=//p' "$folder/CMakeCache.txt" | tr ';' '\n' |
      sed 's/^/prefix:/'
  } | grep -E '^(/|prefix:/)' | sort -u | while IFS= read -r file; do
    printf '%s\t%s\n' "$origin" "$file"
  done >>"$work/files.raw"
  printf '%s\n' "$folder_path" >>"$work/skipped-roots"
done
for command in "${test_commands[@]}" "$cross_compiler"; do
  path=$(command -v "$command" || true)
  if [ -z "$path" ]; then
    echo "check-dependency-owners: the tests run $command, which is not installed" >&2
    exit 1
  fi
  printf 'test command\t%s\n' "$path" >>"$work/files.raw"
done
[ -x "$wine_loader" ] || { echo "check-dependency-owners: $wine_loader is missing" >&2; exit 1; }
printf 'test command\t%s\n' "$wine_loader" >>"$work/files.raw"

grep -P '\tprefix:' "$work/files.raw" | sed 's/^.*\tprefix://' |
  grep -vE '^/usr(/|$)|^/$' | sort -u >"$work/own-prefixes" || true
grep -vP '\tprefix:' "$work/files.raw" >"$work/with-origin"
# Lexically normalised (not through symbolic links: a -dev package's library link is what shows
# that the -dev package is needed), outside the checkout and the build folders, existing files.
cut -f2 "$work/with-origin" | xargs -d '\n' realpath -m -s -- >"$work/normal"
paste <(cut -f1 "$work/with-origin") "$work/normal" |
  awk -F'\t' -v checkout="$checkout/" '
    FILENAME == ARGV[1] { skip[++n] = $0 "/"; next }
    index($2, checkout) == 1 { next }
    { for (i = 1; i <= n; i++) if (index($2, skip[i]) == 1) next; print }' \
    "$work/skipped-roots" - | sort -t$'\t' -k2,2 -u >"$work/files"
cut -f2 "$work/files" >"$work/paths"

# ---- owners: the path itself, its other spelling under merged /usr, then the file it links to ----
other_spelling() {
  sed -E -e 's#^/usr/(bin|sbin|lib|lib32|lib64|libx32)/#/\1/#;t' -e 's#^/(bin|sbin|lib|lib32|lib64|libx32)/#/usr/\1/#'
}
xargs -d '\n' realpath -m -- <"$work/paths" >"$work/resolved"
paste "$work/paths" "$work/paths" <(other_spelling <"$work/paths") "$work/resolved" \
  <(other_spelling <"$work/resolved") |
  awk -F'\t' '{ for (i = 2; i <= 5; i++) print $1 "\t" i "\t" $i }' >"$work/candidates"
cut -f3 "$work/candidates" | sort -u | { xargs -d '\n' dpkg -S 2>/dev/null || true; } |
  awk '
    /^diversion by .* from: / {
      # The file at a diverted path is the diverting package'"'"'s.
      path = $0; sub(/^.* from: /, "", path); diverted[path] = $3; next
    }
    /^(local )?diversion / { next }
    {
      i = index($0, ": /"); packages = substr($0, 1, i - 1); path = substr($0, i + 2)
      gsub(/:[^ ,]+/, "", packages); gsub(/ /, "", packages)
      owners[path] = packages
    }
    END {
      for (path in diverted) owners[path] = diverted[path]
      for (path in owners) print path "\t" owners[path]
    }' >"$work/owners"

# ---- the verdict ----
awk -F'\t' '
  FILENAME == ARGV[1] { in_closure[$1] = 1; next }
  FILENAME == ARGV[2] { own_prefix[++prefixes] = $1 "/"; next }
  FILENAME == ARGV[3] { owners[$1] = $2; next }
  FILENAME == ARGV[4] {
    if (!($1 in rank) || $2 < rank[$1]) if ($3 in owners) { rank[$1] = $2; owner[$1] = owners[$3] }
    next
  }
  {
    origin = $1; path = $2
    if (!(path in owner)) {
      for (i = 1; i <= prefixes; i++) if (index(path, own_prefix[i]) == 1) next
      printf "  %s (read by %s) belongs to no Debian package\n", path, origin
      failed = 1
      next
    }
    n = split(owner[path], packages, ",")
    for (i = 1; i <= n; i++) if (packages[i] in in_closure) next
    if (!(owner[path] in count)) example[owner[path]] = path " (read by " origin ")"
    count[owner[path]]++
    failed = 1
  }
  END {
    for (set in count) {
      more = count[set] > 1 ? sprintf(" and %d more of its files", count[set] - 1) : ""
      printf "  %s: %s%s\n", set, example[set], more
    }
    exit failed
  }' "$work/closure" "$work/own-prefixes" "$work/owners" "$work/candidates" "$work/files" \
  >"$work/report" || {
  echo "check-dependency-owners: read from packages that the install lists (scripts/install-deps.sh)" \
    "neither name nor pull in through Depends:" >&2
  cat "$work/report" >&2
  exit 1
}
echo "check-dependency-owners: $(wc -l <"$work/files") files and commands, all from" \
  "$(wc -l <"$work/closure") packages the install lists bring"
