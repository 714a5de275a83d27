#!/usr/bin/env bash
# Builds and runs the test suite. With no argument: the default (optimised)
# build. Arguments name other builds: asan, x86, or all (default, asan, x86).
# QZ_WERROR=ON in the environment turns warnings into errors.
set -euo pipefail
cd "$(dirname "$0")/.."

# The package manager's chatter is kept in a log, shown only when it fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! scripts/install-deps.sh >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi

presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then presets=(default); fi
if [ "${presets[0]}" = all ]; then presets=(default asan x86); fi

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
for preset in "${presets[@]}"; do
  echo "== $preset build"
  cmake --preset "$preset" -DQZ_WERROR="${QZ_WERROR:-OFF}" >/dev/null
  cmake --build --preset "$preset"
  # Test names show each case by its row name (the suite discovers them
  # without printing parameter bytes).
  ctest --preset "$preset" -j "$CMAKE_BUILD_PARALLEL_LEVEL"
done
