#!/usr/bin/env bash
# Times qzrun's file jobs at 4096 x 4096 (uint16 TIFF, PNG and .npy in and
# out) against vips doing the comparable job, when libvips-tools is
# installed, with /usr/bin/time -v for wall time and peak memory, and last
# qzrun's start-up beside cat /dev/null. Each job
# and its vips peer run as interleaved pairs (the order alternating from one
# pair to the next), so both see the same machine; the table gives the median
# wall time of each, the median of the pairs' ratios and the largest peak.
# Prints a table and writes JSON.
#
#   scripts/bench-files.sh [--runs N] [--cores LIST] [--out DIR]
#
# --cores LIST pins the runs to these cores (taskset's list, e.g. 0-3); the
# table's stamp names the cores they ran on either way.
set -euo pipefail
cd "$(dirname "$0")/.."

out=bench-results
runs=5
cores=""
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift ;;
    --out) out="$2"; shift ;;
    --cores) cores="$2"; shift ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-files.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

scripts/install-deps.sh --bench
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset default >/dev/null
cmake --build --preset default --target qzrun pixquot lutquot

# The Debian packages' Python, which has numpy, tifffile and PIL.
python=/usr/bin/python3
if [ ! -x "$python" ]; then python=python3; fi

if [ -n "$cores" ]; then taskset -pc "$cores" $$ >/dev/null; fi
commit="$(git rev-parse --short=12 HEAD 2>/dev/null || echo unknown)"
if ! git diff --quiet HEAD 2>/dev/null; then commit="$commit (with uncommitted changes)"; fi
echo "commit $commit; $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)," \
  "runs on $(nproc) of $(nproc --all) cores ($(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status));" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg); $(date -u +%FT%TZ)"

mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
qzrun="$PWD/build/bin/qzrun"

# Inputs: a smooth 4096 x 4096 uint16 frame with noise, and a divisor.
"$python" - "$work" <<'PY'
import sys
import numpy as np
import tifffile
from PIL import Image
d = sys.argv[1]
rng = np.random.default_rng(1)
y, x = np.mgrid[0:4096, 0:4096]
frame = ((x * 7 + y * 5) % 60000 + rng.integers(0, 5000, (4096, 4096))).astype(np.uint16)
divisor = rng.integers(1, 200, (4096, 4096)).astype(np.uint16)
np.save(f"{d}/in.npy", frame)
np.save(f"{d}/div.npy", divisor)
tifffile.imwrite(f"{d}/in.tif", frame)
Image.fromarray(frame).save(f"{d}/in.png", compress_level=1)
PY
havevips=0
if command -v vips >/dev/null; then
  havevips=1
  # vips's own uncompressed format stands in for .npy.
  vips copy "$work/in.tif" "$work/in.v"
  "$python" -c "import numpy as np,tifffile,sys; tifffile.imwrite(sys.argv[2], np.load(sys.argv[1]))" \
    "$work/div.npy" "$work/div.tif"
  vips copy "$work/div.tif" "$work/div.v"
fi

results="$work/results.tsv"
: >"$results"

# runOnce NAME RUN INPUT_BYTES OUTPUT_FILE COMMAND...: one timed run, its wall
# time and peak resident set appended to the results.
runOnce() {
  local name="$1" run="$2" inputBytes="$3" output="$4"
  shift 4
  rm -f "$output"
  # GNU time reports wall time in hundredths; the clock around it is finer.
  local start end wall rss
  start=$(date +%s%N)
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
  end=$(date +%s%N)
  wall=$(awk "BEGIN {printf \"%.4f\", ($end - $start) / 1e9}")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$run" "$wall" "$rss" "$inputBytes" \
    "$(stat -c %s "$output")" >>"$results"
}

frameBytes=$((4096 * 4096 * 2))

# pair THREADS JOB INPUT_BYTES QZRUN_OUTPUT VIPS_OUTPUT QZRUN_ARGS -- VIPS_ARGS:
# the qzrun job and its vips peer, run by turns.
pair() {
  local threads="$1" job="$2" inputBytes="$3" qzOut="$4" vipsOut="$5"
  shift 5
  local qz=() vp=()
  while [ "$1" != -- ]; do qz+=("$1"); shift; done
  shift
  vp=("$@")
  local qzEnv=() vipsEnv=()
  if [ "$threads" = 1 ]; then qzEnv=(env QZ_NUM_THREADS=1); vipsEnv=(env VIPS_CONCURRENCY=1); fi
  local run turn
  for run in $(seq "$runs"); do
    for turn in 0 1; do
      if [ $(((run + turn) % 2)) = 1 ]; then
        runOnce "qzrun $job t$threads" "$run" "$inputBytes" "$qzOut" \
          "${qzEnv[@]}" "$qzrun" "${qz[@]}"
        # The TIFF job's floor: a copy of its input, as the same file in and out.
        if [ "${job%% never}" = "lutquot tif" ]; then
          runOnce "cp $job t$threads" "$run" "$inputBytes" "$work/copy.tif" cp "$work/in.tif" "$work/copy.tif"
        fi
      elif [ "$havevips" = 1 ]; then
        runOnce "vips ${vp[0]} $job t$threads" "$run" "$inputBytes" "$vipsOut" \
          "${vipsEnv[@]}" vips "${vp[@]}"
      fi
    done
  done
}

for threads in 1 all; do
  # vips writes float (twice the bytes) where lutquot writes uint16.
  pair "$threads" "lutquot tif" "$frameBytes" "$work/out.tif" "$work/vout.tif" \
    lutquot "$work/in.tif" 2 -o "$work/out.tif" -- linear "$work/in.tif" "$work/vout.tif" 0.5 0.5
  # The same with no sync, which vips and cp do not do either: what the
  # wait for the disk adds to the default's row.
  pair "$threads" "lutquot tif never" "$frameBytes" "$work/out.tif" "$work/vout.tif" \
    --sync never lutquot "$work/in.tif" 2 -o "$work/out.tif" \
    -- linear "$work/in.tif" "$work/vout.tif" 0.5 0.5
  pair "$threads" "lutquot png" "$frameBytes" "$work/out.png" "$work/vout.png" \
    lutquot "$work/in.png" 2 -o "$work/out.png" -- linear "$work/in.png" "$work/vout.png" 0.5 0.5
  # vips's own uncompressed format stands in for .npy.
  pair "$threads" "lutquot npy" "$frameBytes" "$work/out.npy" "$work/vout.v" \
    lutquot "$work/in.npy" 2 -o "$work/out.npy" -- linear "$work/in.v" "$work/vout.v" 0.5 0.5
  pair "$threads" "pixquot npy" "$((2 * frameBytes))" "$work/quot.npy" "$work/vquot.v" \
    pixquot "$work/in.npy" "$work/div.npy" -o "$work/quot.npy" \
    -- divide "$work/in.v" "$work/div.v" "$work/vquot.v"
done
if [ "$havevips" != 1 ]; then echo "(vips not installed: its rows are missing)"; fi

# The 32-bit build against the 64-bit one, where build-x86 holds it
# (scripts/test.sh x86): the module call alone (qzrun's "seconds") of a
# batch of lutquot calls on a 1024 x 1024 uint16 array, one thread, the
# batches of the two builds by turns. A build-x86 whose modules were never
# built has no calls to time, and is left out rather than losing the table.
if [ -x build-x86/bin/qzrun ] && [ -e build-x86/modules/lutquot.so ]; then
  "$python" -c "import numpy as np, sys; np.save(sys.argv[1], (np.arange(1 << 20) * 7 % 65536).astype(np.uint16).reshape(1024, 1024))" "$work/in1024.npy"
  for _ in $(seq 100); do echo "lutquot in1024.npy 3 -o out1024.npy"; done >"$work/calls.qzb"
  for run in $(seq "$runs"); do
    for build in build build-x86; do
      QZ_NUM_THREADS=1 "$build/bin/qzrun" --json --batch "$work/calls.qzb" |
        sed "s/^/$build\t/" >>"$work/calls.tsv"
    done
  done
  "$python" - "$work/calls.tsv" "$out/builds.json" <<'PY'
import json, statistics, sys
seconds = {}
for line in open(sys.argv[1]):
    build, record = line.split("\t", 1)
    if record.startswith("{"):
        seconds.setdefault(build, []).append(json.loads(record)["seconds"])
wide, narrow = (statistics.median(seconds[b]) for b in ("build", "build-x86"))
print(f"\nlutquot 1024^2, one thread, the call alone (median of {len(seconds['build'])} calls):"
      f" 64-bit {wide * 1e3:.3f} ms, 32-bit {narrow * 1e3:.3f} ms: {narrow / wide:.2f}x")
json.dump({"64-bit": wide, "32-bit": narrow, "ratio": narrow / wide}, open(sys.argv[2], "w"))
PY
fi

"$python" - "$results" "$out/files.json" <<'PY'
import json, statistics, sys
runs = {}  # job -> {run: (seconds, peak KiB, input bytes, output bytes)}
order = []
for line in open(sys.argv[1]):
    name, run, wall, peak, inb, outb = line.rstrip("\n").split("\t")
    if name not in runs:
        runs[name] = {}
        order.append(name)
    runs[name][int(run)] = (float(wall), int(peak), int(inb), int(outb))

def peerOf(job):
    # "qzrun lutquot tif t1" -> "vips linear lutquot tif t1", whichever vips operation it was.
    tool, rest = job.split(" ", 1)
    if tool != "qzrun":
        return None
    for name in order:
        parts = name.split(" ", 2)
        if parts[0] == "vips" and parts[2] == rest:
            return name
    return None

rows = []
print(f"{'job':<30} {'median s':>9} {'peak MiB':>9} {'in+out MiB':>11} {'peak/data':>10}"
      f" {'/vips':>7} {'pairs':>6} {'/cp':>5}")
for job in order:
    samples = runs[job]
    seconds = statistics.median(s[0] for s in samples.values())
    peak = max(s[1] for s in samples.values())
    inb = next(iter(samples.values()))[2]
    outb = next(iter(samples.values()))[3]
    data = (inb + 4096 * 4096 * 2) / 2**20  # arrays in memory: inputs and result
    peer = peerOf(job)
    ratios = []
    if peer:
        ratios = [samples[r][0] / runs[peer][r][0] for r in samples if r in runs[peer]]
    copy = "cp " + job.split(" ", 1)[1] if job.startswith("qzrun ") else None
    overCopy = None
    if copy in runs:
        overCopy = statistics.median(samples[r][0] / runs[copy][r][0] for r in samples if r in runs[copy])
    row = {"job": job, "seconds_median": seconds, "seconds_runs": [samples[r][0] for r in sorted(samples)],
           "peak_kib": peak, "input_bytes": inb, "output_bytes": outb,
           "peak_over_data": peak / 1024 / data, "peer": peer,
           "over_peer_median": statistics.median(ratios) if ratios else None,
           "pairs": len(ratios), "over_cp_median": overCopy}
    rows.append(row)
    vs = "-" if row["over_peer_median"] is None else f"{row['over_peer_median']:.2f}"
    cp = "-" if overCopy is None else f"{overCopy:.2f}"
    print(f"{job:<30} {seconds:>9.4f} {peak / 1024:>9.1f} {data:>11.1f}"
          f" {row['peak_over_data']:>10.2f} {vs:>7} {len(ratios):>6} {cp:>5}")
print("median s: median wall time of the runs; peak/data: largest peak resident memory over the"
      " inputs' and the result's arrays; /vips: median over the interleaved pairs of qzrun's"
      " time over vips doing the comparable job on as many threads; /cp: over cp of the same"
      " input file, run by turns with it")
json.dump(rows, open(sys.argv[2], "w"), indent=1)
print(f"\nwrote {sys.argv[2]}")
PY

# Start-up: a 1 x 1 literal call of pixquot and of lutquot, and a 1 x 1 PNG
# in and out (the image plugin loaded too), each a whole process, beside
# cat /dev/null: hyperfine (-N: no shell) runs all four in each of 10
# rounds of 50 runs (after 10 warm-ups), so a burst of load on the machine
# falls on one round; each ratio is the median over the rounds of the
# round's median over cat's. The target: a literal call at most 2.5 times cat.
if ! command -v hyperfine >/dev/null; then
  echo "start-up skipped: no hyperfine (Debian package hyperfine)"
  exit 0
fi
"$qzrun" lutprod uint16:6 1 -o "$work/one.png"
for round in $(seq 10); do
  (cd "$work" &&
     hyperfine -N --warmup 10 --runs 50 --export-json "startup-$round.json" 'cat /dev/null' \
       "$qzrun pixquot uint16:6 uint16:3" "$qzrun lutquot uint16:6 3" \
       "$qzrun lutquot one.png 3 -o out.png" >/dev/null)
done
"$python" - "$out/startup.json" "$work"/startup-*.json <<'PY'
import json, statistics, sys
rounds = [json.load(open(path))["results"] for path in sys.argv[2:]]
names = ["cat /dev/null", "qzrun pixquot 1 x 1 literal", "qzrun lutquot 1 x 1 literal",
         "qzrun lutquot 1 x 1 PNG to PNG"]
targets = [None, 2.5, 2.5, None]
rows = []
print(f"\n{'start-up':<30} {'median ms':>9} {'/cat':>6}  target ({len(rounds)} rounds)")
for k, (name, target) in enumerate(zip(names, targets)):
    medians = [results[k]["median"] for results in rounds]
    ratio = statistics.median(results[k]["median"] / results[0]["median"] for results in rounds)
    verdict = "" if target is None else f"<= {target}: {'met' if ratio <= target else 'missed'}"
    print(f"{name:<30} {statistics.median(medians) * 1e3:>9.2f} {ratio:>6.2f}  {verdict}")
    rows.append({"run": name, "seconds_median": statistics.median(medians), "over_cat": ratio,
                 "round_medians": medians, "target": target})
json.dump(rows, open(sys.argv[1], "w"), indent=1)
print(f"wrote {sys.argv[1]}")
PY
