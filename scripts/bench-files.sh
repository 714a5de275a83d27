#!/usr/bin/env bash
# Times qzrun's file jobs at 4096 x 4096 (uint16 TIFF, PNG and .npy in and
# out) against vips doing the comparable job, when libvips-tools is
# installed, with /usr/bin/time -v for wall time and peak memory. Each job
# runs several times; the fastest run and the largest peak are kept. Prints a
# table and writes JSON.
#
#   scripts/bench-files.sh [--runs N] [--out DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

out=bench-results
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift ;;
    --out) out="$2"; shift ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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

# timeJob NAME INPUT_BYTES OUTPUT_FILE COMMAND...: the fastest wall time and
# the largest peak resident set over the runs.
timeJob() {
  local name="$1" inputBytes="$2" output="$3"
  shift 3
  local best="" peak=0
  for _ in $(seq "$runs"); do
    rm -f "$output"
    # GNU time reports wall time in hundredths; the clock around it is finer.
    local start end wall rss
    start=$(date +%s%N)
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
    end=$(date +%s%N)
    wall=$(awk "BEGIN {printf \"%.4f\", ($end - $start) / 1e9}")
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    if [ -z "$best" ] || awk "BEGIN {exit !($wall < $best)}"; then best="$wall"; fi
    if [ "$rss" -gt "$peak" ]; then peak="$rss"; fi
  done
  local outBytes
  outBytes=$(stat -c %s "$output")
  printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$best" "$peak" "$inputBytes" "$outBytes" >>"$results"
}

size() { stat -c %s "$1"; }
frameBytes=$((4096 * 4096 * 2))

for threads in 1 all; do
  env=()
  if [ "$threads" = 1 ]; then env=(env QZ_NUM_THREADS=1); fi
  timeJob "qzrun lutquot tif t$threads" "$frameBytes" "$work/out.tif" \
    "${env[@]}" "$qzrun" lutquot "$work/in.tif" 2 -o "$work/out.tif"
  timeJob "qzrun lutquot png t$threads" "$frameBytes" "$work/out.png" \
    "${env[@]}" "$qzrun" lutquot "$work/in.png" 2 -o "$work/out.png"
  timeJob "qzrun lutquot npy t$threads" "$frameBytes" "$work/out.npy" \
    "${env[@]}" "$qzrun" lutquot "$work/in.npy" 2 -o "$work/out.npy"
  timeJob "qzrun pixquot npy t$threads" "$((2 * frameBytes))" "$work/quot.npy" \
    "${env[@]}" "$qzrun" pixquot "$work/in.npy" "$work/div.npy" -o "$work/quot.npy"
done
if [ "$havevips" = 1 ]; then
  for threads in 1 all; do
    env=()
    if [ "$threads" = 1 ]; then env=(env VIPS_CONCURRENCY=1); fi
    # vips writes float (twice the bytes) where lutquot writes uint16.
    timeJob "vips linear tif t$threads" "$frameBytes" "$work/vout.tif" \
      "${env[@]}" vips linear "$work/in.tif" "$work/vout.tif" 0.5 0.5
    timeJob "vips linear png t$threads" "$frameBytes" "$work/vout.png" \
      "${env[@]}" vips linear "$work/in.png" "$work/vout.png" 0.5 0.5
    timeJob "vips linear v t$threads" "$frameBytes" "$work/vout.v" \
      "${env[@]}" vips linear "$work/in.v" "$work/vout.v" 0.5 0.5
    timeJob "vips divide v t$threads" "$((2 * frameBytes))" "$work/vquot.v" \
      "${env[@]}" vips divide "$work/in.v" "$work/div.v" "$work/vquot.v"
  done
else
  echo "(vips not installed: its rows are missing)"
fi

"$python" - "$results" "$out/files.json" <<'PY'
import json, sys
rows = []
for line in open(sys.argv[1]):
    name, wall, peak, inb, outb = line.rstrip("\n").split("\t")
    rows.append({"job": name, "seconds": float(wall), "peak_kib": int(peak),
                 "input_bytes": int(inb), "output_bytes": int(outb)})
by = {r["job"]: r for r in rows}
peers = {"qzrun lutquot tif": "vips linear tif", "qzrun lutquot png": "vips linear png",
         "qzrun lutquot npy": "vips linear v", "qzrun pixquot npy": "vips divide v"}
print(f"{'job':<24} {'wall s':>8} {'peak MiB':>9} {'in+out MiB':>11} {'peak/(in+out)':>14}"
      f" {'/vips all':>10}")
for r in rows:
    data = (r["input_bytes"] + 4096 * 4096 * 2) / 2**20  # arrays in memory: inputs and result
    r["peak_over_data"] = r["peak_kib"] / 1024 / data
    base = r["job"].rsplit(" ", 1)[0]
    peer = by.get(peers.get(base, "") + " tall")
    r["over_vips_all"] = r["seconds"] / peer["seconds"] if peer else None
    vs = "-" if r["over_vips_all"] is None else f"{r['over_vips_all']:.2f}"
    print(f"{r['job']:<24} {r['seconds']:>8.4f} {r['peak_kib'] / 1024:>9.1f} {data:>11.1f}"
          f" {r['peak_over_data']:>14.2f} {vs:>10}")
print("peak/(in+out): peak resident memory over the inputs' and the result's arrays;"
      " /vips all: wall time over vips doing the comparable job on all threads")
json.dump(rows, open(sys.argv[2], "w"), indent=1)
print(f"\nwrote {sys.argv[2]}")
PY
