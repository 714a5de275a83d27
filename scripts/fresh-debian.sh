#!/usr/bin/env bash
# Tries the README's two commands as a new user on a fresh Debian 12 would:
# a minimal Debian 12 root (minbase and git, nothing else), a clone of the
# repository in it, then ./scripts/demo.sh and ./scripts/test.sh run there as
# root through chroot. Whatever they need must come from the project's own
# scripts, so a package that install-deps.sh forgets shows up here.
#
# Usage: scripts/fresh-debian.sh [--root DIR] [--pristine TAR] [--mirror URL] [REPOSITORY]
#   REPOSITORY  what to clone (default: this repository; its checked-out branch)
#   --root      the root to make and run in (default /work/debian12); it is made
#               anew from the pristine copy at every run
#   --pristine  the untouched root as a tarball (default DIR.pristine.tar), made
#               with debootstrap the first time and never changed after
#   --mirror    the Debian mirror for debootstrap (default http://deb.debian.org/debian)
# Needs root, debootstrap and a network that reaches the mirror. The logs and
# the times go to DIR.logs/; the exit status is the first failing command's.
set -euo pipefail

root=/work/debian12
pristine=
mirror=http://deb.debian.org/debian
repository="$(cd "$(dirname "$0")/.." && pwd)"
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root="$2"; shift 2 ;;
    --pristine) pristine="$2"; shift 2 ;;
    --mirror) mirror="$2"; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fresh-debian.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
    *) repository="$1"; shift ;;
  esac
done
root="$(realpath -m "$root")"
pristine="${pristine:-$root.pristine.tar}"
logs="$root.logs"

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-debian.sh: chroot and mount need root" >&2
  exit 2
fi
case "$root" in
  /|/usr|/etc|/var|/home|/root|/tmp) echo "fresh-debian.sh: refusing root '$root'" >&2; exit 2 ;;
esac

# Everything mounted in the root, innermost last, so it is undone in reverse
# order whatever happens; a left mount would make the next run's rm -rf walk
# into the machine's own /proc or /sys.
mounts=()
unmountAll() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" || true
  done
  mounts=()
}
trap unmountAll EXIT
if findmnt -rn -o TARGET | grep -q "^$root/"; then
  echo "fresh-debian.sh: something is still mounted under $root; unmount it first" >&2
  exit 2
fi

if [ ! -f "$pristine" ]; then
  command -v debootstrap >/dev/null || { echo "fresh-debian.sh: needs debootstrap" >&2; exit 2; }
  echo "== debootstrap (minbase, git) into $pristine"
  staging="$(mktemp -d "$root.staging.XXXXXX")"
  debootstrap --variant=minbase --include=git bookworm "$staging" "$mirror" >"$root.debootstrap.log" 2>&1 \
    || { tail -20 "$root.debootstrap.log" >&2; exit 1; }
  tar -C "$staging" --numeric-owner -cpf "$pristine.part" .
  mv "$pristine.part" "$pristine"
  rm -rf "$staging"
fi

echo "== a fresh root in $root from $pristine"
rm -rf "$root"
mkdir -p "$root" "$logs"
tar -C "$root" --numeric-owner -xpf "$pristine"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

mountIn() {  # TARGET then mount's arguments
  local target="$root$1"
  shift
  mount "$@" "$target"
  mounts+=("$target")
}
mountIn /proc -t proc proc
mountIn /sys -t sysfs sysfs
mountIn /dev/pts -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts
mountIn /dev/shm -t tmpfs -o mode=1777 tmpfs
mountIn /tmp -t tmpfs -o mode=1777 tmpfs

# A bare copy of the repository goes in first (a worktree's own .git points
# outside the root); the root's own git clones it, as a user would clone.
git clone -q --bare --no-hardlinks "$repository" "$root/srv/origin.git"
branch="$(git -C "$repository" rev-parse --abbrev-ref HEAD)"
commit="$(git -C "$repository" rev-parse --short HEAD)"
echo "== git clone of $repository ($branch at $commit)"

inRoot() {  # NAME COMMAND: runs COMMAND in the clone with a clean environment, timed
  local name="$1" started status
  shift
  started=$(date +%s)
  status=0
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM="${TERM:-dumb}" CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
    /bin/bash -c "cd /root && $*" >"$logs/$name.log" 2>&1 || status=$?
  echo "$name: status $status in $(($(date +%s) - started)) s (log: $logs/$name.log)"
  return "$status"
}

overall=0
inRoot clone "git clone -q --branch '$branch' /srv/origin.git fotrel" || exit 1
inRoot demo "cd fotrel && ./scripts/demo.sh" || overall=1
inRoot test "cd fotrel && ./scripts/test.sh" || overall=1
# ctest's own closing lines: the count, and the tests that did not pass.
sed -n '/tests passed/,$p' "$logs/test.log" | grep -v '^Total Test time' || true
# A whole run leaves the temporary folder as it found it.
left="$(ls -A "$root/tmp")"
if [ -n "$left" ]; then
  echo "left in /tmp:"
  echo "$left" | sed 's/^/  /'
  overall=1
else
  echo "/tmp: left empty"
fi
exit "$overall"
