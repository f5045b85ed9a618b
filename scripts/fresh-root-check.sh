#!/usr/bin/env bash
# Tries the README's set-up the way a newcomer meets it: a fresh Debian 12 root made with mmdebstrap
# (variant apt, this machine's apt sources), a clean clone of this checkout's committed state in a
# new user's home, and there, as that user:
#   1. bash scripts/start.sh        installs the start and build sets, builds the program
#   2. the built window, started without a display (offscreen) before anything else is installed:
#      it must still be running after a while, so the start set is enough to run it
#   3. bash scripts/test.sh         installs the rest, builds and runs every test
# The user is not root but may use sudo, as on a desktop installation: that exercises the install
# script's sudo path, and anything the set-up writes outside the user's own folders fails.
# It stops at the first step that fails and prints that step with the end of its output: the
# first thing missing. Each step's time and the total are printed.
#
# Needs root on a Debian host (mmdebstrap's root mode, chroot, bind mounts). Slow: it builds
# everything from nothing, without ccache.
#
# Options:
#   --work DIR          the root, the package cache and the logs (default /var/tmp/zoltiv-fresh-root);
#                       the root is removed at the end, the cache and the logs are kept
#   --no-seed           download every package; by default the package cache is first seeded with
#                       hard links to this machine's downloaded packages (apt checks each against
#                       the fresh index, so this changes nothing but the download time)
#   --golden DIR        bind the golden data read-only into the root and pass ZT_GOLDEN_DIR, so the
#                       golden comparisons run too (without it they skip, as in a newcomer's clone)
#   --bind HOST[:IN]    bind a host folder into the root (IN defaults to HOST), e.g. a build cache
#                       that the test command keeps outside the checkout, to reuse it knowingly
#   --env NAME=VALUE    pass a variable to the newcomer's commands
#   --keep              leave the root (unmounted) for a look afterwards
set -euo pipefail
checkout=$(cd "$(dirname "$0")/.." && pwd)

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }

work=/var/tmp/zoltiv-fresh-root
seed=true
keep=false
golden=
binds=()
envs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --work) work=$2; shift 2 ;;
    --no-seed) seed=false; shift ;;
    --golden) golden=$(realpath "$2"); shift 2 ;;
    --bind) binds+=("$2"); shift 2 ;;
    --env) envs+=("$2"); shift 2 ;;
    --keep) keep=true; shift ;;
    --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-root-check: run as root (mmdebstrap's root mode, chroot, bind mounts)" >&2
  exit 1
fi
for tool in mmdebstrap git chroot; do
  command -v "$tool" >/dev/null || { echo "fresh-root-check: $tool is missing" >&2; exit 1; }
done

user=newcomer
home=/home/$user
root=$work/root
cache=$work/apt-archives
logs=$work/logs
mkdir -p "$work" "$cache/partial" "$logs"
work=$(realpath "$work")
root=$work/root cache=$work/apt-archives logs=$work/logs

mounts_under_root() { awk -v root="$root/" 'index($2 "/", root) == 1 { print $2 }' /proc/mounts; }
clean_up() { # $1: whether to leave the root in place
  # Processes still running inside (a Wine server, say) would keep the mounts busy.
  local link pid
  for link in /proc/[0-9]*/root; do
    pid=${link#/proc/}
    pid=${pid%/root}
    [ "$(readlink "$link" 2>/dev/null)" = "$root" ] && kill -9 "$pid" 2>/dev/null || true
  done
  mounts_under_root | sort -r | while read -r mount; do umount -l "$mount"; done
  if [ -n "$(mounts_under_root)" ]; then
    echo "fresh-root-check: mounts under $root remain; not removing it" >&2
    return
  fi
  if ! "$1" && [ -d "$root" ]; then rm -rf --one-file-system "$root"; fi
}
clean_up false # what an earlier run left
trap 'clean_up $keep' EXIT
# Interrupted, it still unmounts and removes the root on the way out.
trap 'exit 130' INT TERM HUP

started=$(date +%s)
elapsed() { local s=$(($(date +%s) - $1)); printf '%d min %02d s' $((s / 60)) $((s % 60)); }

# The steps print into their own log files; a failure shows the end of that log.
step() {
  local name=$1 log
  shift
  log="$logs/$(echo "$name" | tr -c 'a-zA-Z0-9\n' '-').log"
  echo "== $name"
  local begun status
  begun=$(date +%s)
  # In a subshell of its own, not in a condition, so that the step stops at its first failure.
  set +e
  (
    set -e
    "$@"
  ) >"$log" 2>&1
  status=$?
  set -e
  if [ $status -ne 0 ]; then
    echo "fresh-root-check: FAILED at: $name (after $(elapsed "$started") in all)" >&2
    echo "-- the end of its output ($log):" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
  echo "   done in $(elapsed "$begun")"
}

sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  if [ -s "$file" ]; then sources+=("$file"); fi
done
[ ${#sources[@]} -gt 0 ] || { echo "fresh-root-check: no apt sources on this machine" >&2; exit 1; }

commit=$(git -C "$checkout" rev-parse HEAD)
echo "fresh-root-check: commit $(git -C "$checkout" log -1 --format='%h %s' "$commit")"
if [ -n "$(git -C "$checkout" status --porcelain --untracked-files=no)" ]; then
  echo "fresh-root-check: the checkout has uncommitted changes; they are not part of the check"
fi
echo "fresh-root-check: root $root, packages from ${sources[*]}"
if $seed; then
  echo "fresh-root-check: package cache seeded from /var/cache/apt/archives"
  find /var/cache/apt/archives -maxdepth 1 -name '*.deb' -exec cp -l -n -t "$cache" {} + 2>/dev/null ||
    find /var/cache/apt/archives -maxdepth 1 -name '*.deb' -exec cp -n -t "$cache" {} +
fi
for bind in "${binds[@]+"${binds[@]}"}"; do echo "fresh-root-check: reusing ${bind%%:*} (bound in)"; done
[ -z "$golden" ] || echo "fresh-root-check: golden data from $golden"

step "make a fresh Debian 12 root" \
  mmdebstrap --mode=root --variant=apt --include=sudo bookworm "$root" "${sources[@]}"

in_root() { chroot "$root" "$@"; }
bind_in() { # host folder, folder inside, extra mount options
  mkdir -p "$root$2"
  mount --bind "$1" "$root$2"
  if [ -n "${3:-}" ]; then mount -o "remount,bind,$3" "$root$2"; fi
}
prepare() {
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  echo "127.0.1.1 $(hostname)" >>"$root/etc/hosts"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys"
  mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev"
  bind_in "$cache" /var/cache/apt/archives
  local bind
  for bind in "${binds[@]+"${binds[@]}"}"; do
    bind_in "${bind%%:*}" "${bind#*:}"
  done
  if [ -n "$golden" ]; then bind_in "$golden" /golden ro; fi
  in_root useradd --create-home --shell /bin/bash "$user"
  echo "$user ALL=(ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/$user"
  chmod 0440 "$root/etc/sudoers.d/$user"
  git clone --quiet --no-hardlinks --no-checkout "$checkout" "$root$home/zoltiv-transcriber"
  git -C "$root$home/zoltiv-transcriber" checkout --quiet "$commit"
  in_root chown -R "$user:$user" "$home"
}
step "prepare the root: mounts, user $user, a clean clone" prepare

as_newcomer() { # a login-like, clean environment, as a new terminal would give
  local variables=(HOME="$home" USER="$user" LOGNAME="$user" SHELL=/bin/bash LANG=C.UTF-8
    PATH=/usr/local/bin:/usr/bin:/bin)
  [ -z "$golden" ] || variables+=(ZT_GOLDEN_DIR=/golden)
  in_root runuser -u "$user" -- env -i "${variables[@]}" "${envs[@]+"${envs[@]}"}" \
    bash -c "cd ~/zoltiv-transcriber && $1"
}
step "bash scripts/start.sh" as_newcomer "bash scripts/start.sh"
step "start the built window (offscreen) with only the start and build sets installed" \
  as_newcomer 'QT_QPA_PLATFORM=offscreen timeout 20 build/release/app/window/zoltiv-transcriber;
    status=$?; [ $status -eq 124 ] || { echo "the window ended with status $status"; exit 1; }'
step "bash scripts/test.sh" as_newcomer "bash scripts/test.sh"

echo "fresh-root-check: PASSED in $(elapsed "$started") (logs in $logs)"
