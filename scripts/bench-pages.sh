#!/usr/bin/env bash
# Times qzrun map over every page of a TIFF stack of 1,000 pages and of one
# of 4,000 (16 x 16 uint16 pages, one directory each, lutquot by 2, --sync
# never, files on tmpfs when /dev/shm is there), in interleaved runs, the
# median kept. A map's time should grow with its pages alone: 4,000 pages
# take at most 5 times the time of 1,000. Prints both and their ratio, and
# fails above 5.
#
#   scripts/bench-pages.sh [--runs N] [-j JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
jobs=4
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift ;;
    -j) jobs="$2"; shift ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-pages.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

scripts/install-deps.sh --bench
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset default >/dev/null
cmake --build --preset default --target qzrun lutquot >/dev/null

base=/tmp
if [ -d /dev/shm ]; then base=/dev/shm; fi
work="$(mktemp -d "$base/qzrun-pages.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The Debian packages' Python, which has numpy and tifffile.
/usr/bin/python3 - "$work" "$PWD/build/bin/qzrun" "$runs" "$jobs" <<'PY'
import os, shutil, statistics, subprocess, sys, time
import numpy as np
import tifffile

work, qzrun, runs, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
sizes = (1000, 4000)
for pages in sizes:
    frames = (np.arange(pages * 256, dtype=np.uint32) % 65536).astype(np.uint16)
    with tifffile.TiffWriter(f"{work}/stack{pages}.tif") as tif:
        for frame in frames.reshape(pages, 16, 16):
            tif.write(frame, contiguous=False)

def seconds(pages):
    out = f"{work}/out{pages}"
    shutil.rmtree(out, ignore_errors=True)
    os.mkdir(out)
    start = time.perf_counter()
    subprocess.run([qzrun, "--sync", "never", "map", "-j", jobs, "lutquot",
                    f"{work}/stack{pages}.tif[*]", "2", "-o", f"{out}/{{page}}.tif"],
                   check=True, stdout=subprocess.DEVNULL)
    took = time.perf_counter() - start
    assert len(os.listdir(out)) == pages
    return took

times = {pages: [] for pages in sizes}
for run in range(runs):
    for pages in (sizes if run % 2 == 0 else reversed(sizes)):
        times[pages].append(seconds(pages))
small, large = (statistics.median(times[pages]) for pages in sizes)
ratio = large / small
print(f"map over every page of a stack (-j {jobs}, medians of {runs} interleaved runs)")
print(f"  1000 pages  {small:.3f} s")
print(f"  4000 pages  {large:.3f} s")
print(f"  ratio       {ratio:.2f} (target: at most 5)")
sys.exit(0 if ratio <= 5 else 1)
PY
