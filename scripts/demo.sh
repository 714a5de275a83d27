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
cmake --build --preset default --target qzdemo qzrun pixquot lutquot lutprod lutcurve

out="${1:-demo-out}"
build/bin/qzdemo "$out"

echo
echo "== qzrun --json --batch $out/session.qzb (one line per call)"
# The batch's paths are taken from its own folder, so it runs from here. It
# ends with a call the module refuses, so qzrun exits 1 by design.
status=0
build/bin/qzrun --json --batch "$out/session.qzb" || status=$?
if [ "$status" -gt 1 ]; then
  echo "qzrun failed with status $status" >&2
  exit "$status"
fi
