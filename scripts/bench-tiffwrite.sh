#!/usr/bin/env bash
# Times qzrun writing a 4096 x 4096 uint16 TIFF with each --compress codec
# against the uncompressed write, on all cores and on one, and libvips
# writing the same frame uncompressed and with deflate as its peer. Every
# job is a fresh qzrun (or vips) process reading the frame from a file and
# writing a new output (--sync never, so the disk's own speed stays out of
# it); the jobs of one round run back to back in an order that turns from one
# round to the next, so all see the same machine. Prints, per job, the median
# wall time, its median ratio to the uncompressed write of the same round,
# and the file's size.
#
#   scripts/bench-tiffwrite.sh [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."

runs=9
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-tiffwrite.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

scripts/install-deps.sh --bench
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset default >/dev/null
cmake --build --preset default --target qzrun lutprod >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$PWD/build/bin/qzrun" "$work" "$runs" <<'PY'
import os, shutil, statistics, subprocess, sys, time
import numpy as np

qzrun, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
# A microscope frame: smooth illumination, structure, and sensor noise.
rng = np.random.default_rng(1)
y, x = np.mgrid[0:4096, 0:4096]
frame = (20000 + 12000 * np.sin(x / 300.0) * np.cos(y / 410.0)
         + 6000 * np.sin(x / 23.0 + y / 31.0) + rng.normal(0, 150, (4096, 4096)))
np.save(f"{work}/in.npy", np.clip(frame, 0, 65535).astype(np.uint16))
have_vips = shutil.which("vips") is not None
if have_vips:
    # vips reads the frame from its own uncompressed format.
    import tifffile
    tifffile.imwrite(f"{work}/in.tif", np.load(f"{work}/in.npy"))
    subprocess.run(["vips", "copy", f"{work}/in.tif", f"{work}/in.v"], check=True)

def qz(codec, threads):
    env = dict(os.environ, QZ_NUM_THREADS=str(threads))
    # lutprod by 1 is the frame itself: the write is nearly the whole job.
    return ([qzrun, "--sync", "never", "lutprod", f"{work}/in.npy", "1", "-o",
             f"{work}/qz-{codec}-t{threads}.tif", "--compress", codec], env,
            f"{work}/qz-{codec}-t{threads}.tif")

def vips(codec, threads):
    env = dict(os.environ, VIPS_CONCURRENCY=str(threads))
    out = f"{work}/vips-{codec}-t{threads}.tif"
    options = "[compression=deflate,predictor=horizontal]" if codec == "deflate" else ""
    return (["vips", "copy", f"{work}/in.v", out + options], env, out)

cores = len(os.sched_getaffinity(0))
jobs = []
for threads in (cores, 1):
    for codec in ("none", "deflate", "zstd", "lzw"):
        jobs.append((f"qzrun {codec} t{threads}", qz(codec, threads), f"qzrun none t{threads}"))
    if have_vips:
        for codec in ("none", "deflate"):
            jobs.append((f"vips {codec} t{threads}", vips(codec, threads),
                         f"vips none t{threads}"))

times = {name: [] for name, _, _ in jobs}
sizes = {}
for run in range(runs):
    order = jobs if run % 2 == 0 else list(reversed(jobs))
    for name, (command, env, out), _ in order:
        if os.path.exists(out):
            os.remove(out)
        start = time.perf_counter()
        subprocess.run(command, env=env, check=True, capture_output=True)
        times[name].append(time.perf_counter() - start)
        sizes[name] = os.path.getsize(out)

print(f"4096 x 4096 uint16, {runs} rounds, {cores} cores, load {os.getloadavg()[0]:.1f}")
print(f"{'job':22} {'median s':>9} {'x its none':>11} {'MiB':>7}")
for name, _, base in jobs:
    ratios = [t / b for t, b in zip(times[name], times[base])]
    print(f"{name:22} {statistics.median(times[name]):9.3f} {statistics.median(ratios):11.2f} "
          f"{sizes[name] / 2**20:7.1f}")
PY
