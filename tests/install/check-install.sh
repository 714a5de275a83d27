#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds a module out of the tree
# against the installed package, and runs the installed qzrun on it and on
# the installed modules.
# Usage: check-install.sh BUILD_DIR WORK_DIR [CMAKE_ARG ...]
set -euo pipefail
build=$1
work=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
cmake=${CMAKE:-cmake}

rm -rf "$work"
"$cmake" --install "$build" --prefix "$work/prefix" >/dev/null
# Every installed binary finds the libraries from its own folder, and none
# searches the folder it is run in.
"$cmake" -DFOLDERS="$work/prefix" -P "$here/../searchpath/runpaths.cmake" >/dev/null
"$cmake" -S "$here/plusone" -B "$work/plusone" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" >/dev/null
"$cmake" --build "$work/plusone" >/dev/null

qzrun="$work/prefix/bin/qzrun"
expect() {
  local want=$1
  shift
  local got
  got=$(env -u QZ_MODULE_PATH "$@")
  if [ "$got" != "$want" ]; then
    echo "$*: got '$got', want '$want'" >&2
    exit 1
  fi
}
# grep reads to the end (no -q): qzrun counts a closed standard output as a
# failure, which pipefail would see.
# The installed modules are found beside the installed qzrun, the new one
# by its path.
expect "uint16 1x2: 2 3" "$qzrun" lutquot 'uint16:[4 6]' 2
expect "double 1x3: 2 3 -4" "$qzrun" "$work/plusone/plusone.so" '[1 2 -5]'
env -u QZ_MODULE_PATH "$qzrun" --list | grep "$work/prefix/lib.*/fotrel/modules/lutcurve.so" >/dev/null
# fotrel_add_module builds with the project's own module settings: exact
# floating point among them.
grep -q -- "-ffp-contract=off" "$work/plusone/compile_commands.json"
# The installed help names the installed modules folder, not a build's.
env -u QZ_MODULE_PATH "$qzrun" --help | grep "modules folder" >/dev/null
env -u QZ_MODULE_PATH "$qzrun" --help | tr -s ' \n' ' ' | grep "($work/prefix/lib[^ ]*/fotrel/modules)" >/dev/null
# Where the build has the division module, it finds the wrapper and the
# wrapper's call record installed beside the host's libraries.
if env -u QZ_MODULE_PATH "$qzrun" --list | grep "/pixquot.so" >/dev/null; then
  expect "uint16 1x2: 3 2" "$qzrun" pixquot 'uint16:[6 5]' 'uint16:[2 2]'
fi
# Images through the installed image plugin, found beside the libraries.
if find "$work/prefix" -name libqzrunimages.so | grep . >/dev/null; then
  expect "" "$qzrun" lutprod 'uint16:[1 2; 3 4]' 2 -o "$work/image.png"
  expect $'uint16 2x2:\n  2  4\n  6  8' "$qzrun" lutquot "$work/image.png" 1
fi
# The man page and the reference page the build made name every module.
for name in $(env -u QZ_MODULE_PATH "$qzrun" --list | awk '/^[a-z]/ {print $1}'); do
  grep -x "\.B $name" "$work/prefix/share/man/man1/qzrun.1" >/dev/null
  grep -x "## $name" "$work/prefix/share/doc/fotrel/modules-reference.md" >/dev/null
done
test -f "$work/prefix/share/doc/fotrel/LICENSE"
# A module of the installed package sees host/ and nothing of the build.
test -f "$work/prefix/include/fotrel/host/zub.h"
test ! -e "$work/prefix/include/fotrel/runtime"
echo "install tree works"
