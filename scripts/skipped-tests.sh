#!/usr/bin/env bash
# Lists the tests that skipped in the last ctest run of each build folder
# given (default: build), with the reason each gave: a GoogleTest skip's
# message, and each pytest skip inside a Python test file. A skip without a
# reason is listed as such, so that none goes unseen.
# Usage: scripts/skipped-tests.sh [BUILD_DIR ...]
set -euo pipefail
cd "$(dirname "$0")/.."

folders=("$@")
if [ ${#folders[@]} -eq 0 ]; then folders=(build); fi

for folder in "${folders[@]}"; do
  log="$folder/Testing/Temporary/LastTest.log"
  if [ ! -f "$log" ]; then
    echo "$folder: no test run to read ($log is missing)"
    continue
  fi
  awk -v build="$folder" '
    # One block per test: "N/M Testing: NAME" ... "\"NAME\" end time: ...".
    /^[0-9]+\/[0-9]+ Testing: / { name = $3; reasons = ""; reading = 0; skipped = 0; next }
    # GoogleTest: "file:line: Skipped", the message, then "[  SKIPPED ] NAME (...)".
    /: Skipped$/ { reading = 1; skipped = 1; next }
    /^\[  SKIPPED \]/ { skipped = 1; reading = 0; next }
    reading { reasons = reasons (reasons == "" ? "" : "; ") $0; next }
    # pytest -rs: "SKIPPED [1] file:line: reason".
    /^SKIPPED \[[0-9]+\] / { skipped = 1; sub(/^SKIPPED \[[0-9]+\] /, ""); \
                             reasons = reasons (reasons == "" ? "" : "; ") $0; next }
    /^"[^"]*" end time: / {
      if (skipped) {
        printf "%s: %s: %s\n", build, name, reasons == "" ? "(no reason given)" : reasons
        count++
      }
      skipped = 0
    }
    END { if (count == 0) printf "%s: no test skipped\n", build }
  ' "$log"
done
