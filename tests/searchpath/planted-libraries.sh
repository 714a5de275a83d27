#!/usr/bin/env bash
# A build's qzrun, its modules, its image support and the Python package,
# run in a folder that holds a planted copy of every library they load,
# under that library's name: none is taken from there (a planted one leaves
# a marker and aborts), and each call gives its result.
# Usage: planted-libraries.sh PLANTED QZRUN MODULES IMAGES [PYTHON PYTHONPATH]
# MODULES: the modules to call, comma-separated; IMAGES: 1 when qzrun reads
# and writes images; PYTHON (may be empty): the interpreter of the package
# at PYTHONPATH.
set -euo pipefail
planted=$1 qzrun=$2 modules=$3 images=$4 python=${5:-} pythonPath=${6:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Only the binaries' own search paths are under test.
unset LD_LIBRARY_PATH LD_PRELOAD
fail() { echo "planted-libraries: $*" >&2; exit 1; }

# The names of the libraries the binaries load, the system's included, as
# the loader resolves them from a folder with nothing planted.
binaries=("$qzrun" "$(dirname "$qzrun")"/../lib/*.so "$(dirname "$qzrun")"/../modules/*.so)
if [ -n "$python" ]; then binaries+=("$pythonPath"/fotrel/_fotrel*.so); fi
names=$(cd "$work" && ldd "${binaries[@]}" | awk '$2 == "=>" {print $1}' | sort -u)
for name in $names; do cp "$planted" "$work/$name"; done
[ -n "$names" ] || fail "ldd found no library"

# run EXPECTED COMMAND...: the command, in the planted folder, prints EXPECTED.
run() {
  local want=$1
  shift
  local got status=0
  got=$(cd "$work" && "$@" 2>"$work/stderr") || status=$?
  if [ -e "$work/planted-library-loaded" ]; then
    fail "$* loaded a library planted in the folder it ran in: $(cat "$work/stderr")"
  fi
  [ "$status" -eq 0 ] || fail "$* failed ($status): $(cat "$work/stderr")"
  [ "$got" = "$want" ] || fail "$* printed '$got', not '$want'"
}

run "qzrun $("$qzrun" --version | cut -d' ' -f2)" "$qzrun" --version
IFS=, read -r -a calls <<<"$modules"
for module in "${calls[@]}"; do
  case $module in
    pixquot) run "uint16 1x1: 2" "$qzrun" pixquot uint16:6 uint16:3 ;;
    lutquot) run "uint16 1x1: 2" "$qzrun" lutquot uint16:6 3 ;;
    lutprod) run "uint16 1x1: 18" "$qzrun" lutprod uint16:6 3 ;;
    lutcurve) run "uint16 1x1: 6" "$qzrun" lutcurve uint16:6 0 65535 0 65535 1 ;;
    *) fail "no call for module $module" ;;
  esac
done
if [ "$images" = 1 ]; then
  run "" "$qzrun" lutprod 'uint16:[1 2; 3 4]' 2 -o "$work/image.png"
  run "" "$qzrun" lutquot "$work/image.png" 2 -o "$work/image.tif"
  run $'uint16 2x2:\n  1  2\n  3  4' "$qzrun" lutquot "$work/image.tif" 1
fi
if [ -n "$python" ]; then
  run "[[2]]" env PYTHONPATH="$pythonPath" PYTHONDONTWRITEBYTECODE=1 "$python" -c \
    'import numpy, fotrel; print(fotrel.lutquot(numpy.array([[6]], numpy.uint16), 3))'
fi
echo "planted-libraries: $(echo "$names" | wc -w) libraries planted, none loaded"
