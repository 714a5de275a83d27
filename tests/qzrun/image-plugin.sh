#!/usr/bin/env bash
# qzrun's image plugin: a qzrun laid out as an installation is (bin/ and
# lib/, the libraries found from its own folder) reads and writes images with
# the plugin beside the libraries; without it, or with another library in its
# place, every call that needs no image runs as ever and each image is
# refused with a usage error naming the plugin, an output already there left
# as it was. The plugin defines none of the services it takes from qzrun
# (the temporaries a signal removes, the files written whole, the worker
# pool): one copy of each, the program's.
# Usage: image-plugin.sh CMAKE NM QZRUN PLUGIN HOST_LIBRARY...
set -euo pipefail
cmake=$1 nm=$2 qzrun=$3 plugin=$4
shift 4
name=$(basename "$plugin")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "image-plugin: $*" >&2; exit 1; }

copies=$("$nm" -C --defined-only "$plugin" |
         grep -E 'workers::hostPool|qzrun::(TemporaryName|Uninterrupted|OutputFile|writeWhole|catchInterruptions|runOnHostThreads|scatterRows|gatherRows)' || true)
[ -z "$copies" ] || fail "the plugin holds its own copy of qzrun's services:"$'\n'"$copies"

mkdir -p "$work/bin" "$work/lib"
cp "$qzrun" "$work/bin/qzrun"
cp "$@" "$work/lib/"
echo 'file(RPATH_SET FILE "${FILE}" NEW_RPATH "$ORIGIN/../lib")' >"$work/relative.cmake"
"$cmake" -DFILE="$work/bin/qzrun" -P "$work/relative.cmake" >/dev/null
laid=$work/bin/qzrun

# run STATUS EXPECTED_OUTPUT_PART EXPECTED_ERROR_PART WORD...
run() {
  local status=$1 out=$2 err=$3
  shift 3
  local got=0
  (cd "$work" && "$laid" "$@") >"$work/out" 2>"$work/err" || got=$?
  [ "$got" -eq "$status" ] || fail "qzrun $* ended with $got, not $status: $(cat "$work/err")"
  [ -z "$out" ] || grep -qF -- "$out" "$work/out" || fail "qzrun $* printed '$(cat "$work/out")', not '$out'"
  [ -z "$err" ] || grep -qF -- "$err" "$work/err" || fail "qzrun $* said '$(cat "$work/err")', not '$err'"
}

# With the plugin beside the libraries.
cp "$plugin" "$work/lib/"
run 0 "" "" lutprod 'uint16:[1 2; 3 4]' 2 -o image.png
run 0 "" "" lutquot image.png 2 -o image.tif
run 0 "uint16 2x2:" "" lutquot image.tif 1
printf 'the old output' >"$work/kept.tif"

for case in missing other; do
  rm -f "$work/lib/$name"
  why="which cannot be loaded"
  if [ "$case" = other ]; then
    cp "$1" "$work/lib/$name"
    why="which is not qzrun's image plugin"
  fi
  run 0 "uint16 1x1: 2" "" lutquot uint16:6 3
  run 0 "" "" lutquot uint16:6 3 -o result.npy
  run 0 "Usage" "" --help
  run 2 "" "argument 1, file 'image.png': images need qzrun's image support, $name, $why" \
    lutquot image.png 2
  run 2 "" "output 'kept.tif': cannot write: images need qzrun's image support, $name, $why" \
    lutquot 'uint16:[1 2]' 2 -o kept.tif
  run 2 '"ok":false' "" --json lutquot image.tif 2
  [ "$(cat "$work/kept.tif")" = "the old output" ] || fail "$case: an output there was changed"
  leftover=$(find "$work" -maxdepth 1 -name '.*qzrun*')
  [ -z "$leftover" ] || fail "$case: a temporary was left: $leftover"
done
echo "image-plugin: images through the plugin, every other call without it"
