#!/usr/bin/env bash
# Builds the default configuration and runs the demo: generated 16-bit images
# through the four modules, pictures in demo-out/, then the same session
# replayed through qzrun --batch.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset default >/dev/null
cmake --build --preset default

out="${1:-demo-out}"
build/bin/qzdemo "$out"

echo
echo "== qzrun --json --batch $out/session.qzb (one line per call)"
# The batch ends with a call the module refuses, so qzrun exits 1 by design.
status=0
(cd "$out" && "$OLDPWD/build/bin/qzrun" --json --batch session.qzb) || status=$?
if [ "$status" -gt 1 ]; then
  echo "qzrun failed with status $status" >&2
  exit "$status"
fi
