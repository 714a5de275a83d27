#!/usr/bin/env bash
# A module is its folder: a copy of the tracked sources, with lutcurve/
# copied to lutbend/ (every "lutcurve" inside renamed) and one
# add_subdirectory line beside lutcurve's, is built for just the targets it
# needs, and lutbend is then everywhere lutcurve is: qzrun --list and help,
# its results, the pages the build makes, and (where the build has Python)
# fotrel.lutbend, fotrel.dask.lutbend and the stubs, with lutcurve's
# signature and results.
# Usage: copy-module.sh CMAKE SOURCE_DIR WORK_DIR CXX TOOLCHAIN PYTHON JOBS
# (TOOLCHAIN and PYTHON may be empty: no toolchain file, no Python package).
set -euo pipefail
cmake=$1 source=$2 work=$3 cxx=$4 toolchain=$5 python=$6 jobs=$7

rm -rf "$work"
mkdir -p "$work/src"
# The sources as they are in the working tree: the tracked files and those
# not yet added that git does not ignore; outside a git checkout, the tree
# without build folders.
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source" &&
     git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' file; do if [ -e "$file" ]; then printf '%s\0' "$file"; fi; done |
     tar --null -cf - -T -) | tar -xf - -C "$work/src"
else
  tar -cf - -C "$source" --exclude='./build*' --exclude='./.git' . | tar -xf - -C "$work/src"
fi

src="$work/src"
cp -r "$src/lutcurve" "$src/lutbend"
for file in "$src"/lutbend/*lutcurve*; do mv "$file" "${file//lutcurve/lutbend}"; done
sed -i 's/lutcurve/lutbend/g' "$src"/lutbend/*
grep -n '^add_subdirectory(lutcurve)$' "$src/CMakeLists.txt" >/dev/null
sed -i 's/^add_subdirectory(lutcurve)$/&\nadd_subdirectory(lutbend)/' "$src/CMakeLists.txt"

options=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" -DQZ_BUILD_TESTS=OFF
         -DQZ_BUILD_BENCH=OFF -DQZ_BUILD_PIXQUOT=OFF -DQZ_IMAGES=OFF)
targets=(qzrun lutcurve lutbend fotrel_pages)
if [ -n "$toolchain" ]; then options+=(--toolchain "$toolchain"); fi
if [ -n "$python" ]; then
  options+=(-DQZ_PYTHON=ON -DPython3_EXECUTABLE="$python")
  targets+=(_fotrel fotrel_python)
else
  options+=(-DQZ_PYTHON=OFF)
fi
"$cmake" -S "$src" -B "$work/build" "${options[@]}" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
"$cmake" --build "$work/build" --parallel "$jobs" --target "${targets[@]}" >"$work/build.log" 2>&1 ||
  { tail -50 "$work/build.log"; exit 1; }

build="$work/build"
qzrun="$build/bin/qzrun"
fail() { echo "copy-module: $*" >&2; exit 1; }

"$qzrun" --list | grep -A1 '^lutbend ' | grep 'intensity curve' >/dev/null ||
  fail "qzrun --list does not show lutbend's description"
diff <("$qzrun" help lutcurve | sed 's/lutcurve/lutbend/g') <("$qzrun" help lutbend) ||
  fail "qzrun help lutbend is not lutcurve's, renamed"
"$qzrun" help lutbend | grep -A1 '^Formula:$' | grep 'IN_LOW' >/dev/null ||
  fail "qzrun help lutbend shows no formula"
for words in "'uint16:[0 1 2 3 4]' 0 3 0 10 1" "'uint16:[1 3]' 0 4 0 1000 0.5"; do
  want=$(eval "$qzrun lutcurve $words")
  got=$(eval "$qzrun lutbend $words")
  [ "$got" = "$want" ] || fail "lutbend $words gives '$got', lutcurve '$want'"
done
grep -x '\.B lutbend' "$build/doc/qzrun.1" >/dev/null || fail "the man page does not name lutbend"
grep -x '## lutbend' "$build/doc/modules-reference.md" >/dev/null ||
  fail "the reference page does not name lutbend"

if [ -z "$python" ]; then
  echo "copy-module: the Python part skipped: this build has no Python package (QZ_PYTHON=OFF)"
else
  PYTHONPATH="$build/python" PYTHONDONTWRITEBYTECODE=1 "$python" - <<'PYTHON' ||
import inspect
import pathlib

import dask
import numpy as np

import fotrel
import fotrel.dask

assert "lutbend" in fotrel.__all__ and "lutbend" in fotrel.dask.__all__
for module in (fotrel, fotrel.dask):
    assert inspect.signature(module.lutbend) == inspect.signature(module.lutcurve), module
assert fotrel.lutbend.__doc__ == fotrel.lutcurve.__doc__.replace("lutcurve", "lutbend")
rng = np.random.default_rng(5)
for image, parameters in ((rng.integers(0, 65536, (17, 9), dtype=np.uint16),
                           (1000, 60000, 5, 65000, 0.6)),
                          (rng.integers(0, 65536, (7, 5, 3), dtype=np.uint16),
                           ([0, 10, 20], [65535, 50000, 40000], [0, 1, 2], [65535, 3e4, 2e4],
                            [1, 2.2, 0.45]))):
    want = fotrel.lutcurve(image, *parameters)
    np.testing.assert_array_equal(fotrel.lutbend(image, *parameters), want)
    lazy = fotrel.dask.lutbend(image, *parameters)
    np.testing.assert_array_equal(lazy.compute(scheduler="synchronous"), want)
package = pathlib.Path(fotrel.__file__).parent
for stub in ("__init__.pyi", "dask.pyi"):
    text = (package / stub).read_text()
    assert "def lutbend(image: ArrayLike, in_low: ArrayLike" in text, stub
    assert '    "lutbend",' in text, stub
PYTHON
    fail "the Python package does not have lutbend as it has lutcurve"
fi
rm -rf "$work"
echo "copy-module: lutbend, a copy of lutcurve's folder and one line, is a module everywhere"
