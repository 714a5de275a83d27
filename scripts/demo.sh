#!/usr/bin/env bash
# Builds what the demo needs (the demo program, qzrun and the four modules)
# and runs it: generated 16-bit images through the four modules, pictures in
# demo-out/, then the same session replayed through qzrun --batch.
set -euo pipefail
cd "$(dirname "$0")/.."

# The package manager's chatter is kept in a log, shown only when it fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! scripts/install-deps.sh >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset default >/dev/null
# qzdemo depends on qzrun and every module.
cmake --build --preset default --target qzdemo

out="${1:-demo-out}"
build/bin/qzdemo "$out"

echo
echo "== qzrun --json --batch $out/session.qzb (one line per call)"
# The batch's paths are taken from its own folder, so it runs from here.
build/bin/qzrun --json --batch "$out/session.qzb"

echo
echo "== two calls refused on purpose: qzrun --batch $out/refusals.qzb"
echo "   (each error is the module's own text, then qzrun's hint; exit status 1 expected)"
status=0
build/bin/qzrun --batch "$out/refusals.qzb" || status=$?
if [ "$status" -ne 1 ]; then
  echo "qzrun should have refused both calls with status 1, not $status" >&2
  exit 1
fi
echo "== both refused as intended; the demo is done"
