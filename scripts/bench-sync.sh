#!/usr/bin/env bash
# Times `qzrun map` of 40 uint16 TIFFs of 3000 x 2000 (lutquot by 2, 480 MB
# out) with the default --sync each, with its files on disk and on tmpfs,
# beside the disk alone: the same bytes written by as many threads as the
# map has workers, each file synced, then its folder (the least any durable
# writer waits for). Two rows: 4 workers pinned to 4 cores, and one worker a
# core on every core. Also --sync never on disk (the calls with no wait for
# the disk), dd of the same bytes in one stream with conv=fsync, and a batch
# of 200 calls on 512 x 512 uint16 TIFFs on disk under each policy. The jobs
# of one round run back to back in an order that turns from one round to the
# next; before each run its output folder is emptied and its file system
# synced, so no run waits for another's writeback. Prints the median wall
# time of each job, the median of the rounds' ratios of map on disk to map on
# tmpfs and to the disk alone, and writes JSON.
#
#   scripts/bench-sync.sh [--runs N] [--cores LIST] [--disk DIR] [--tmpfs DIR] [--out DIR]
#
# --cores LIST: the pinned row's cores (taskset's list, default 0-3; its
# worker count is the count of cores). --disk DIR: where the disk's folders
# go (default: a folder in this tree, on its disk). --tmpfs DIR: a folder on
# tmpfs (default /dev/shm).
set -euo pipefail
cd "$(dirname "$0")/.."

out=bench-results
runs=5
cores=0-3
disk="$PWD"
tmpfs=/dev/shm
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift ;;
    --cores) cores="$2"; shift ;;
    --disk) disk="$2"; shift ;;
    --tmpfs) tmpfs="$2"; shift ;;
    --out) out="$2"; shift ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-sync.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

if [ "$(stat -f -c %T "$tmpfs" 2>/dev/null)" != tmpfs ]; then
  echo "bench-sync.sh: $tmpfs is not on tmpfs; name one with --tmpfs DIR" >&2
  exit 2
fi
if [ "$(stat -f -c %T "$disk" 2>/dev/null)" = tmpfs ]; then
  echo "bench-sync.sh: $disk is on tmpfs; name a folder on disk with --disk DIR" >&2
  exit 2
fi

scripts/install-deps.sh --bench
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset default >/dev/null
cmake --build --preset default --target qzrun lutquot >/dev/null

mkdir -p "$out"
onDisk="$(mktemp -d "$disk/qzrun-sync.XXXXXX")"
onTmpfs="$(mktemp -d "$tmpfs/qzrun-sync.XXXXXX")"
trap 'rm -rf "$onDisk" "$onTmpfs"' EXIT

commit="$(git rev-parse --short=12 HEAD 2>/dev/null || echo unknown)"
if ! git diff --quiet HEAD 2>/dev/null; then commit="$commit (with uncommitted changes)"; fi
echo "commit $commit; $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo), $(nproc) cores;" \
  "disk $(df --output=source "$onDisk" | tail -1) ($(stat -f -c %T "$onDisk")), tmpfs $tmpfs;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg); $(date -u +%FT%TZ)"

# The Debian packages' Python, which has numpy and tifffile.
/usr/bin/python3 - "$PWD/build/bin/qzrun" "$onDisk" "$onTmpfs" "$runs" "$cores" \
  "$out/sync.json" <<'PY'
import json, os, statistics, subprocess, sys, threading, time
import numpy as np
import tifffile

qzrun, onDisk, onTmpfs, runs, coreList, jsonPath = sys.argv[1:7]
runs = int(runs)

def parseCores(text):
    cores = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cores.update(range(int(low), int(high or low) + 1))
    return cores

allCores = os.sched_getaffinity(0)
pinned = parseCores(coreList)
files = 40

# A microscope frame each: smooth illumination, structure and sensor noise.
rng = np.random.default_rng(1)
y, x = np.mgrid[0:2000, 0:3000]
for base in (onDisk, onTmpfs):
    os.mkdir(f"{base}/in")
    os.mkdir(f"{base}/out")
    os.mkdir(f"{base}/alone")
for i in range(files):
    frame = ((x * 7 + y * 5 + i * 101) % 60000 + rng.integers(0, 5000, (2000, 3000))).astype(np.uint16)
    for base in (onDisk, onTmpfs):
        tifffile.imwrite(f"{base}/in/f{i:02d}.tif", frame)

def empty(folder):
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    # Outside the timing: the removals' and earlier runs' writeback.
    subprocess.run(["sync", "-f", folder], check=True)

def mapJob(base, workers, policy):
    def run():
        empty(f"{base}/out")
        command = [qzrun, "map", "-j", str(workers), "lutquot", f"{base}/in/*.tif", "2",
                   "-o", f"{base}/out/{{stem}}.tif"]
        if policy != "each":
            command[1:1] = ["--sync", policy]
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        took = time.perf_counter() - start
        assert len(os.listdir(f"{base}/out")) == files
        return took
    return run

# The map's own outputs, read once: the bytes the disk alone writes.
subprocess.run([qzrun, "--sync", "never", "map", "lutquot", f"{onTmpfs}/in/*.tif", "2", "-o",
                f"{onTmpfs}/out/{{stem}}.tif"], check=True, stdout=subprocess.DEVNULL)
outputs = [open(f"{onTmpfs}/out/f{i:02d}.tif", "rb").read() for i in range(files)]
totalBytes = sum(len(data) for data in outputs)

def aloneJob(threads):
    folder = f"{onDisk}/alone"
    def run():
        empty(folder)
        taken = iter(range(files))
        lock = threading.Lock()
        def writer():
            while True:
                with lock:
                    i = next(taken, None)
                if i is None:
                    return
                fd = os.open(f"{folder}/f{i:02d}.tif", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
                view = memoryview(outputs[i])
                while view:
                    view = view[os.write(fd, view):]
                os.fsync(fd)
                os.close(fd)
        start = time.perf_counter()
        pool = [threading.Thread(target=writer) for _ in range(threads)]
        for thread in pool:
            thread.start()
        for thread in pool:
            thread.join()
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(fd)
        os.close(fd)
        return time.perf_counter() - start
    return run

def ddJob():
    def run():
        empty(f"{onDisk}/alone")
        start = time.perf_counter()
        subprocess.run(["dd", f"if={onTmpfs}/outputs.bin", f"of={onDisk}/alone/dd", "bs=4M",
                        "iflag=fullblock", "conv=fsync"],
                       check=True, capture_output=True)
        return time.perf_counter() - start
    return run

# A batch: one qzrun of 200 calls, each on its own 512 x 512 file, under
# each policy.
calls = 200
os.mkdir(f"{onDisk}/small")
os.mkdir(f"{onDisk}/small/out")
with open(f"{onDisk}/small/calls.qzb", "w") as batch:
    for i in range(calls):
        tifffile.imwrite(f"{onDisk}/small/f{i:03d}.tif",
                         rng.integers(0, 65536, (512, 512)).astype(np.uint16))
        batch.write(f"lutquot {onDisk}/small/f{i:03d}.tif 2 -o {onDisk}/small/out/f{i:03d}.tif\n")

def batchJob(policy):
    def run():
        empty(f"{onDisk}/small/out")
        start = time.perf_counter()
        subprocess.run([qzrun, "--sync", policy, "--batch", f"{onDisk}/small/calls.qzb"],
                       check=True, stdout=subprocess.DEVNULL)
        took = time.perf_counter() - start
        assert len(os.listdir(f"{onDisk}/small/out")) == calls
        return took
    return run

# dd's input: the outputs one after another.
with open(f"{onTmpfs}/outputs.bin", "wb") as stream:
    for data in outputs:
        stream.write(data)

# Rows: (name, cores, workers, [(job, function)]).
rows = [
    (f"{len(pinned)} workers on cores {coreList}", pinned, len(pinned)),
    (f"{len(allCores)} workers, every core", allCores, len(allCores)),
]
jobs = []  # (row, job, cores, function)
for row, cores, workers in rows:
    jobs.append((row, "map on disk", cores, mapJob(onDisk, workers, "each")))
    jobs.append((row, "map on tmpfs", cores, mapJob(onTmpfs, workers, "each")))
    jobs.append((row, "disk alone", cores, aloneJob(workers)))
    jobs.append((row, "map on disk, --sync never", cores, mapJob(onDisk, workers, "never")))
jobs.append(("one stream", "dd conv=fsync", allCores, ddJob()))
for policy in ("each", "end", "never"):
    jobs.append((f"batch of {calls} calls, 512^2", f"--sync {policy}", allCores, batchJob(policy)))

times = {(row, job): [] for row, job, _, _ in jobs}
for run in range(runs):
    for row, job, cores, function in (jobs if run % 2 == 0 else list(reversed(jobs))):
        os.sched_setaffinity(0, cores)
        times[(row, job)].append(function())
        os.sched_setaffinity(0, allCores)

def ratio(row, job, over):
    return statistics.median(a / b for a, b in zip(times[(row, job)], times[(row, over)]))

print(f"map of {files} uint16 TIFFs of 3000 x 2000 ({totalBytes / 1e6:.0f} MB out), "
      f"--sync each; medians of {runs} rounds")
print(f"{'row':28} {'job':28} {'median s':>9} {'runs s':>30}")
result = []
for row, job, _, _ in jobs:
    samples = times[(row, job)]
    print(f"{row:28} {job:28} {statistics.median(samples):9.3f}  "
          + " ".join(f"{s:.3f}" for s in samples))
    result.append({"row": row, "job": job, "median_s": statistics.median(samples),
                   "runs_s": samples})
summary = {}
for row, _, _ in rows:
    summary[row] = {"disk_over_tmpfs": ratio(row, "map on disk", "map on tmpfs"),
                    "disk_over_disk_alone": ratio(row, "map on disk", "disk alone"),
                    "disk_alone_over_tmpfs": ratio(row, "disk alone", "map on tmpfs")}
    s = summary[row]
    print(f"{row}: map on disk {s['disk_over_tmpfs']:.2f}x map on tmpfs, "
          f"{s['disk_over_disk_alone']:.2f}x the disk alone; "
          f"the disk alone is {s['disk_alone_over_tmpfs']:.2f}x map on tmpfs")
    # The goal, and what the disk allows of it: no durable writer beats the disk alone.
    met = "met" if s["disk_over_tmpfs"] <= 1.15 else "not met"
    bound = " (the disk alone is above it)" if s["disk_alone_over_tmpfs"] > 1.15 else ""
    print(f"  goal, at most 1.15x map on tmpfs: {met}{bound}")
print("(ratios: medians of the rounds' ratios; the disk alone: the same bytes written and each"
      " file synced on as many threads, then the folder synced)")
json.dump({"jobs": result, "ratios": summary, "bytes": totalBytes}, open(jsonPath, "w"), indent=1)
print(f"wrote {jsonPath}")
PY
