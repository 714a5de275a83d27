#!/usr/bin/env bash
# Builds the fuzz preset (clang-14, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer), writes the seed corpora and the binary
# regression inputs, runs every regression input once, then every fuzzer
# for a bounded time, as many at once as there are cores. Fails when any
# regression input or fuzzer finds something; what a fuzzer found is kept in
# build-fuzz/findings/TARGET/ and its log in build-fuzz/logs/TARGET.log.
#
#   scripts/fuzz.sh [SECONDS]     seconds per fuzzer (default 60, or
#                                 QZ_FUZZ_SECONDS); 0 runs the regressions alone
#   scripts/fuzz.sh TARGET...     only these (npy png tiff literal command module)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${QZ_FUZZ_SECONDS:-60}"
targets=()
for word in "$@"; do
  if [[ "$word" =~ ^[0-9]+$ ]]; then seconds="$word"; else targets+=("$word"); fi
done
if [ ${#targets[@]} -eq 0 ]; then targets=(npy png tiff literal command module); fi

scripts/install-deps.sh
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
echo "== fuzz build"
cmake --preset fuzz -DQZ_WERROR="${QZ_WERROR:-OFF}" >/dev/null
cmake --build --preset fuzz

build=build-fuzz
generated="$build/generated"
rm -rf "$generated" "$build/findings" "$build/logs" "$build/tmp"
mkdir -p "$build/findings" "$build/logs" "$build/tmp"
# The targets' scratch folders: a target stopped by a finding cannot remove
# its own, so they live here, cleared on every run.
export TMPDIR="$PWD/$build/tmp"
"$build/fuzz/qzfuzz_seeds" "$generated"

# The sanitizers stop at the first report, with a stack a person can read.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=()

echo "== fuzz regressions"
# Each input on its own, so one that fails does not hide the next.
for target in "${targets[@]}"; do
  for input in fuzz/regressions/"$target"/* "$generated/regressions/$target"/*; do
    [ -f "$input" ] || continue
    if "$build/fuzz/fuzz_$target" "$input" >"$build/logs/regression.log" 2>&1; then
      echo "ok      $target $input"
    else
      echo "FAILED  $target $input"
      grep -E '^==fuzz==|ERROR: |runtime error' "$build/logs/regression.log" | head -3 | sed 's/^/        /'
      failed+=("regression $target $(basename "$input")")
    fi
  done
done

# Batch files, run by qzrun itself in a copy of their folder: each must be
# refused as a whole (exit status 2) and leave the folder as it was.
if [[ " ${targets[*]} " == *" command "* ]]; then
  for input in "$generated"/regressions/batch/*.qzb fuzz/regressions/batch/*.qzb; do
    [ -f "$input" ] || continue
    scratch="$(mktemp -d)"
    cp "$(dirname "$input")"/* "$scratch"/
    before="$(ls -A "$scratch")"
    status=0
    (cd "$scratch" && "$OLDPWD/$build/bin/qzrun" --json --batch "$(basename "$input")") \
      >"$build/logs/regression.log" 2>&1 || status=$?
    after="$(ls -A "$scratch")"
    rm -rf "$scratch"
    if [ "$status" -eq 2 ] && [ "$before" = "$after" ]; then
      echo "ok      batch $input"
    else
      echo "FAILED  batch $input (exit status $status; files before: $(echo $before); after: $(echo $after))"
      failed+=("batch $(basename "$input")")
    fi
  done
fi

if [ "$seconds" -gt 0 ]; then
  echo "== fuzzing, $seconds s per target"
  # Larger inputs only where the format needs room; the bound on memory per
  # input lives in the targets themselves.
  declare -A maxLen=([npy]=65536 [png]=65536 [tiff]=65536 [literal]=4096 [command]=4096
                     [module]=4096)
  # In rounds of as many targets as there are cores, so two cores take
  # three rounds and fifteen take one.
  cores="$(nproc)"
  round=()
  runRound() {
    local pids=() target status runs
    for target in "${round[@]}"; do
      mkdir -p "$build/corpus/$target" "$build/findings/$target"
      local dictionary=()
      if [ -f "fuzz/dictionaries/$target.dict" ]; then
        dictionary=(-dict="fuzz/dictionaries/$target.dict")
      fi
      "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -max_len="${maxLen[$target]}" -print_final_stats=1 "${dictionary[@]}" \
        -artifact_prefix="$build/findings/$target/" "$build/corpus/$target" \
        "$generated/seeds/$target" >"$build/logs/$target.log" 2>&1 &
      pids+=($!)
    done
    for i in "${!pids[@]}"; do
      target="${round[$i]}"
      status=0
      wait "${pids[$i]}" || status=$?
      runs="$(grep -oE 'number_of_executed_units: [0-9]+' "$build/logs/$target.log" |
        grep -oE '[0-9]+$' || true)"
      if [ "$status" -eq 0 ] && [ -z "$(ls -A "$build/findings/$target")" ]; then
        echo "ok      $target: ${runs:-?} inputs"
      else
        echo "FAILED  $target (exit status $status): $(ls "$build/findings/$target" | head -3 | tr '\n' ' ')"
        grep -E '^==fuzz==|ERROR: |runtime error' "$build/logs/$target.log" | head -3 |
          sed 's/^/        /'
        failed+=("fuzzer $target")
      fi
    done
    round=()
  }
  for target in "${targets[@]}"; do
    round+=("$target")
    if [ ${#round[@]} -ge "$cores" ]; then runRound; fi
  done
  if [ ${#round[@]} -gt 0 ]; then runRound; fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: ${#failed[@]} failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ok"
