#!/usr/bin/env python3
"""fotrel against its peers, side by side in one process.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py [--size N[,N...]] [--repeat R]
        [--only ROW[,ROW...]] [--cluster-side N] [--cluster-workers W]

Every check runs at each size (1024 and 4096 by default): a target met on
large images only would hide the cost of a call's fixed part.

- pixquot(a, b) on N x N uint16 against cv2.divide(a, b) (optional:
  python3-opencv, from scripts/install-deps.sh --bench); both make their
  result. Target: at most 1.2 times OpenCV's time.
- The fixed cost of a call: pixquot on 1 x 1 uint16 against cv2.divide on
  the same, each timed over a batch of calls. Target: at most 3 times
  OpenCV's time.
- lutquot(image, f) against NumPy's best: a cached table indexed,
  table[image] or np.take(table, image), whichever is faster. Target: at
  most 0.5 times NumPy's time.
- The peak memory of one call, each in a fresh process: the high-water mark
  of the resident set during the call over the bytes of its inputs and
  result. Target: at most 1.1 (1.2 for an interleaved image, which the host
  copies piece by piece into planes and back).
- lutquot on an interleaved N x N x 3 uint16 image (the usual C order)
  against cv2.multiply by a per-channel scalar, on the same threads; the
  result comes back interleaved, as OpenCV's. Target: at most 1.2 times.
- Python threads calling at once: the throughput of four threads over one.
- fotrel.dask.lutquot on a 2N x 2N x 3 image in 1024-pixel chunks on Dask's
  threaded scheduler (3 threads) against Dask with NumPy's table[block].
  Target: at most 0.5 times. Printed beside it: Dask's own floor, the same
  graph with blocks that cost nothing (np.empty_like), and both times above
  it.
- The same on a cluster: an N x N x 3 slide (--cluster-side, 8192 by
  default) Zarr to Zarr in 2048-pixel chunks on Dask's distributed scheduler,
  W worker processes (--cluster-workers, 4) of one thread each with
  QZ_NUM_THREADS=1, against Dask with NumPy's table[block] on the same
  cluster. Target: at most 0.5 times.
- Ctrl-C: SIGINT sent to a child process inside a call of 1 GiB of images
  (a 2-D and an interleaved lutquot, a float32 pixquot), on one worker thread
  and on every core; the time from the signal to KeyboardInterrupt. Target:
  at most 0.5 s.
--only runs some of the rows: call, pixquot, lutquot, peak, threads, dask,
cluster, interrupt.
Times are the median of R runs after one warm-up run; where fotrel and its
peer are compared on one thread, their runs are interleaved, so that a
machine busy with other work slows both alike.
"""

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

import fotrel


SETTING = os.environ.get("QZ_NUM_THREADS")


def restore_threads():
    """Back to the thread count the run started with."""
    fotrel.set_threads(int(SETTING) if SETTING and SETTING.isdigit() and int(SETTING) > 0 else
                       len(os.sched_getaffinity(0)))


def median_time(function, repeat):
    function()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def interleaved_times(ours, theirs, repeat, batch=1):
    """The median seconds of one call of each, their runs taking turns."""
    ours()
    theirs()
    times = ([], [])
    for _ in range(repeat):
        for function, kept in ((ours, times[0]), (theirs, times[1])):
            start = time.perf_counter()
            for _ in range(batch):
                function()
            kept.append((time.perf_counter() - start) / batch)
    return statistics.median(times[0]), statistics.median(times[1])


def report(name, ours, theirs, peer, target):
    ratio = ours / theirs
    verdict = "ok" if ratio <= target else "MISSED"
    print(f"{name:34s} fotrel {ours * 1e3:8.2f} ms   {peer} {theirs * 1e3:8.2f} ms   "
          f"ratio {ratio:5.2f} (target <= {target}) {verdict}")


def opencv(what):
    """OpenCV's binding, or None with a line saying what is skipped."""
    try:
        import cv2
    except ImportError:
        print(f"{what}: skipped (python3-opencv is not installed)")
        return None
    return cv2


def bench_pixquot(size, repeat):
    cv2 = opencv("pixquot vs cv2.divide")
    if cv2 is None:
        return
    rng = np.random.default_rng(1)
    a = rng.integers(0, 65536, size=(size, size), dtype=np.uint16)
    b = rng.integers(1, 65536, size=(size, size), dtype=np.uint16)
    # Each with its own pool of threads: taking turns, the two pools would
    # wait on each other, so each is timed apart.
    ours = median_time(lambda: fotrel.pixquot(a, b), repeat)
    theirs = median_time(lambda: cv2.divide(a, b), repeat)
    report(f"pixquot {size}^2 uint16", ours, theirs, "cv2.divide", 1.2)
    fortran_a, fortran_b = np.asfortranarray(a), np.asfortranarray(b)
    ours = median_time(lambda: fotrel.pixquot(fortran_a, fortran_b), repeat)
    report(f"pixquot {size}^2 uint16 F-order", ours, theirs, "cv2.divide", 1.2)
    # Core for core: both on the calling thread alone.
    threads = cv2.getNumThreads()
    cv2.setNumThreads(1)
    fotrel.set_threads(1)
    ours, theirs = interleaved_times(lambda: fotrel.pixquot(a, b), lambda: cv2.divide(a, b),
                                     repeat)
    report(f"pixquot {size}^2 uint16, 1 thread", ours, theirs, "cv2.divide", 1.2)
    cv2.setNumThreads(threads)
    restore_threads()


def bench_small_call(repeat):
    """What a call costs beyond its work: 1 x 1, both making their result."""
    try:
        import cv2
    except ImportError:
        print("1 x 1 call vs cv2.divide: skipped (python3-opencv is not installed)")
        return
    a = np.full((1, 1), 7, np.uint16)
    b = np.full((1, 1), 2, np.uint16)
    ours, theirs = interleaved_times(lambda: fotrel.pixquot(a, b), lambda: cv2.divide(a, b),
                                     repeat, batch=2000)
    print(f"{'pixquot 1 x 1 uint16 (a call)':34s} fotrel {ours * 1e6:8.2f} us   cv2.divide "
          f"{theirs * 1e6:8.2f} us   ratio {ours / theirs:5.2f} (target <= 3) "
          f"{'ok' if ours / theirs <= 3 else 'MISSED'}")


def bench_lutquot(size, repeat):
    rng = np.random.default_rng(2)
    image = rng.integers(0, 65536, size=(size, size), dtype=np.uint16)
    factor = 1.35
    table = fotrel.lutquot(np.arange(65536, dtype=np.uint16), factor)  # cached, as NumPy's best
    indexed = median_time(lambda: table[image], repeat)
    taken = median_time(lambda: np.take(table, image), repeat)
    best, how = (indexed, "table[image]") if indexed <= taken else (taken, "np.take")
    ours = median_time(lambda: fotrel.lutquot(image, factor), repeat)
    report(f"lutquot {size}^2 uint16", ours, best, how, 0.5)
    planes = rng.integers(0, 65536, size=(size // 2, size // 2, 3), dtype=np.uint16)
    ours = median_time(lambda: fotrel.lutquot(planes, [1.35, 1.0, 0.7]), repeat)
    theirs = median_time(lambda: np.take(table, planes), repeat)
    report(f"lutquot {size // 2}^2 x 3 (interleaved)", ours, theirs, "np.take", 0.5)


PEAK_SCRIPT = r"""
import re, sys, numpy as np, fotrel
def status(field):
    return int(re.search(field + r":\s+(\d+) kB", open("/proc/self/status").read()).group(1)) * 1024
size, case = int(sys.argv[1]), sys.argv[2]
shape = (size, size, 3) if case.endswith(("planes", "interleaved")) else (size, size)
call = {"pixquot": lambda a, b: fotrel.pixquot(a, b),
        "lutquot": lambda a, b: fotrel.lutquot(a, 1.35),
        "lutquot_planes": lambda a, b: fotrel.lutquot(a, [1.35, 1.0, 0.7]),
        "lutquot_interleaved": lambda a, b: fotrel.lutquot(a, [1.35, 1.0, 0.7])}[case]
tiny = np.ones((2,) * len(shape), np.uint16)
tiny[..., :] = 1
call(np.ones((4, 4) if len(shape) == 2 else (4, 4, 3), np.uint16),
     np.ones((4, 4) if len(shape) == 2 else (4, 4, 3), np.uint16))
baseline = status("VmRSS")
a = np.random.default_rng(1).integers(0, 65536, size=shape, dtype=np.uint16)
if case == "lutquot_planes":
    a = np.ascontiguousarray(a.transpose(2, 0, 1)).transpose(1, 2, 0)
b = a | 1 if case == "pixquot" else None
open("/proc/self/clear_refs", "w").write("5")
result = call(a, b)
peak = status("VmHWM") - baseline
inputs = a.nbytes + (b.nbytes if b is not None else 0)
print(peak / (inputs + result.nbytes))
"""


def bench_peak(size):
    for case in ("pixquot", "lutquot", "lutquot_planes", "lutquot_interleaved"):
        output = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, str(size), case],
                                capture_output=True, text=True, check=True).stdout
        ratio = float(output)
        target = 1.2 if case.endswith("interleaved") else 1.1
        verdict = "ok" if ratio <= target else "MISSED"
        shape = f"{size}^2 x 3" if case.endswith(("planes", "interleaved")) else f"{size}^2"
        print(f"peak memory {case:19s} {shape:10s} {ratio:5.2f} x (inputs + result) "
              f"(target <= {target}) {verdict}")


def bench_interleaved(size, repeat):
    cv2 = opencv("lutquot interleaved vs cv2.multiply")
    if cv2 is None:
        return
    rng = np.random.default_rng(4)
    image = rng.integers(0, 65536, size=(size, size, 3), dtype=np.uint16)
    factors = [1.35, 1.0, 0.7]
    ours = median_time(lambda: fotrel.lutquot(image, factors), repeat)
    scale = tuple(1.0 / f for f in factors) + (0.0,)
    theirs = median_time(lambda: cv2.multiply(image, scale), repeat)
    report(f"lutquot {size}^2 x 3 interleaved", ours, theirs, "cv2.multiply", 1.2)


def numpy_white_balance(factors):
    """Dask's peer with NumPy for a block of (H, W, 3): a cached table per
    channel, indexed by the channel."""
    tables = np.stack([fotrel.lutquot(np.arange(65536, dtype=np.uint16), f) for f in factors])

    def numpy_block(block):
        out = np.empty_like(block)
        for channel in range(3):
            out[..., channel] = tables[channel][block[..., channel]]
        return out

    return numpy_block


def bench_dask(size, repeat):
    try:
        import dask
        import dask.array as da
        import fotrel.dask
    except ImportError:
        print("fotrel.dask vs Dask with NumPy: skipped (python3-dask is not installed)")
        return
    rng = np.random.default_rng(5)
    image = rng.integers(0, 65536, size=(size, size, 3), dtype=np.uint16)
    lazy = da.from_array(image, chunks=(1024, 1024, 3))
    factors = [1.35, 1.0, 0.7]
    numpy_block = numpy_white_balance(factors)

    with dask.config.set(scheduler="threads", num_workers=3):
        ours = median_time(lambda: fotrel.dask.lutquot(lazy, factors).compute(), repeat)
        theirs = median_time(lambda: lazy.map_blocks(numpy_block, dtype=np.uint16).compute(),
                             repeat)
        # Dask's own part of both: the same graph with blocks that cost
        # nothing (its scheduling, and its assembly of the result into one
        # array after the last block).
        floor = median_time(lambda: lazy.map_blocks(np.empty_like, dtype=np.uint16).compute(),
                            repeat)
    report(f"dask lutquot {size}^2 x 3, 3 threads", ours, theirs, "dask+NumPy", 0.5)
    print(f"  Dask's own floor (blocks of np.empty_like) {floor * 1e3:.2f} ms: above it, fotrel "
          f"{(ours - floor) * 1e3:.2f} ms against {(theirs - floor) * 1e3:.2f} ms")


def bench_cluster(side, workers, repeat):
    """A side x side x 3 slide Zarr to Zarr on Dask's distributed scheduler,
    worker processes of one thread each (QZ_NUM_THREADS=1, as a cluster's
    workers are set up): fotrel.dask.lutquot against Dask with NumPy's
    table[block] per channel, on the same cluster, their runs taking turns."""
    try:
        import dask.array as da
        import distributed
        import zarr
        import fotrel.dask
    except ImportError as missing:
        print(f"cluster Zarr to Zarr: skipped ({missing.name} is not installed)")
        return
    import tempfile
    factors = [1.35, 1.0, 0.7]
    numpy_block = numpy_white_balance(factors)

    chunk = min(side, 2048)
    with tempfile.TemporaryDirectory(prefix="fotrel-bench-") as folder:
        source = zarr.open(os.path.join(folder, "slide.zarr"), mode="w", shape=(side, side, 3),
                           chunks=(chunk, chunk, 3), dtype="uint16")
        rng = np.random.default_rng(6)
        for row in range(0, side, chunk):
            source[row:row + chunk] = rng.integers(0, 65536, size=(min(chunk, side - row), side,
                                                                   3), dtype=np.uint16)
        environment = {"QZ_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                      dashboard_address=None, env=environment) as cluster, \
                distributed.Client(cluster):
            slide = da.from_zarr(os.path.join(folder, "slide.zarr"))
            target = os.path.join(folder, "out.zarr")
            ours = lambda: fotrel.dask.lutquot(slide, factors).to_zarr(target, overwrite=True)
            theirs = lambda: slide.map_blocks(numpy_block, dtype=np.uint16).to_zarr(
                target, overwrite=True)
            mine, peer = interleaved_times(ours, theirs, repeat)
    report(f"cluster {side}^2 x 3 Zarr, {workers} procs", mine, peer, "dask+NumPy", 0.5)


INTERRUPT_SCRIPT = r"""
import sys, time, numpy as np, fotrel
case, threads = sys.argv[1], int(sys.argv[2])
fotrel.set_threads(threads)
gib = 1 << 30
if case == "pixquot single":
    # Two images of half a GiB each: the call's images are 1 GiB.
    a = np.ones((1 << 14, gib // 8 >> 14), np.float32)
    b = np.full_like(a, 3)
    call = lambda: fotrel.pixquot(a, b)
elif case == "lutquot interleaved":
    a = np.ones((1 << 14, gib // 6 >> 14, 3), np.uint16)
    call = lambda: fotrel.lutquot(a, [1.35, 1.0, 0.7])
else:
    a = np.ones((1 << 15, gib // 2 >> 15), np.uint16)
    call = lambda: fotrel.lutquot(a, 1.35)
call()  # the pages of a result once made, and the modules loaded
print("started", flush=True)
try:
    started = time.monotonic()
    call()
    print("ended", time.monotonic() - started, flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


def bench_interrupt(repeat):
    """Ctrl-C in a call of 1 GiB of images, in a child process: the time from
    SIGINT, sent while the call runs, to KeyboardInterrupt, on one worker
    thread (the longest pieces) and on the default threads."""
    import signal
    for case in ("lutquot 2-D", "lutquot interleaved", "pixquot single"):
        for threads in (1, len(os.sched_getaffinity(0))):
            latencies, whole = [], None
            for _ in range(max(1, repeat // 5)):
                child = subprocess.Popen([sys.executable, "-c", INTERRUPT_SCRIPT, case,
                                          str(threads)], stdout=subprocess.PIPE, text=True)
                child.stdout.readline()
                # Well inside the call: after its first pieces.
                time.sleep(0.05)
                sent = time.monotonic()
                child.send_signal(signal.SIGINT)
                words = child.stdout.readline().split()
                child.wait()
                if words and words[0] == "interrupted":
                    latencies.append(float(words[1]) - sent)
                elif words:
                    whole = float(words[1])
            if not latencies:
                print(f"Ctrl-C {case}, {threads} thread(s): the call of {whole:.3f} s ended "
                      "before the signal; nothing measured")
                continue
            latency = statistics.median(latencies)
            verdict = "ok" if latency <= 0.5 else "MISSED"
            print(f"Ctrl-C in a 1 GiB call, {case:19s} {threads:2d} thread(s): KeyboardInterrupt "
                  f"{latency * 1e3:7.1f} ms after SIGINT (target <= 500 ms) {verdict}")


def bench_threads(size, repeat):
    fotrel.set_threads(1)
    rng = np.random.default_rng(3)
    images = [rng.integers(0, 65536, size=(size, size), dtype=np.uint16) for _ in range(4)]
    functions = [lambda: fotrel.lutquot(images[0], 1.5), lambda: fotrel.lutprod(images[1], 0.7),
                 lambda: fotrel.lutcurve(images[2], 0, 65535, 0, 65535, 0.5),
                 lambda: fotrel.pixquot(images[3], images[0] | 1)]

    def serial():
        for function in functions:
            function()

    def together():
        threads = [threading.Thread(target=f) for f in functions]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    one = median_time(serial, repeat)
    four = median_time(together, repeat)
    print(f"four modules, 1 worker thread each: serial {one * 1e3:.2f} ms, four Python threads "
          f"{four * 1e3:.2f} ms: {one / four:.2f}x")
    restore_threads()


def cores_text(cores):
    """0-3,8 for [0, 1, 2, 3, 8]."""
    runs = []
    for core in cores:
        if runs and core == runs[-1][1] + 1:
            runs[-1][1] = core
        else:
            runs.append([core, core])
    return ",".join(str(a) if a == b else f"{a}-{b}" for a, b in runs)


ROWS = "call,pixquot,lutquot,peak,threads,dask,cluster,interrupt"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", default="1024,4096",
                        help="image sides, comma-separated (default 1024,4096)")
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--cluster-side", type=int, default=8192,
                        help="the side of the cluster row's slide (default 8192; the slide of "
                             "the day's trial was 20000)")
    parser.add_argument("--cluster-workers", type=int, default=4,
                        help="the cluster row's worker processes (default 4)")
    parser.add_argument("--only", default=ROWS,
                        help=f"the rows to run, comma-separated (default all: {ROWS})")
    options = parser.parse_args()
    only = {row.strip() for row in options.only.split(",") if row.strip()}
    if only - set(ROWS.split(",")):
        parser.error(f"--only: no row {', '.join(sorted(only - set(ROWS.split(','))))} "
                     f"(the rows are {ROWS})")
    sizes = [int(side) for side in options.size.split(",") if side.strip()]
    allowed = sorted(os.sched_getaffinity(0))
    print(f"QZ_NUM_THREADS={os.environ.get('QZ_NUM_THREADS', '(unset: every core)')}, "
          f"runs on {len(allowed)} of {os.cpu_count()} cores ({cores_text(allowed)})")
    if "call" in only:
        bench_small_call(options.repeat)
    for size in sizes:
        if "pixquot" in only:
            bench_pixquot(size, options.repeat)
        if "lutquot" in only:
            bench_lutquot(size, options.repeat)
            bench_interleaved(size, options.repeat)
        if "peak" in only:
            bench_peak(size)
    if "threads" in only:
        bench_threads(max(sizes) // 2, options.repeat)
    if "dask" in only:
        bench_dask(max(sizes) * 2, max(3, options.repeat // 5))
    if "cluster" in only:
        bench_cluster(options.cluster_side, options.cluster_workers,
                      max(3, options.repeat // 5))
    if "interrupt" in only:
        bench_interrupt(options.repeat)

if __name__ == "__main__":
    main()
