#!/usr/bin/env bash
# Builds the optimised preset, runs the side-by-side module benchmark and
# prints every figure (nanoseconds per element) with its ratio to the peer
# measured in the same run: cv::divide into an existing buffer (when the
# build found OpenCV), the add-loop floor, the plain table loop. Each
# benchmark runs several times in a random interleaving of all of them, and
# the median is kept, so a module and its peer see the same machine. Then
# the targets, each with its ratio. Writes the benchmark's own JSON, a
# summary JSON, and with --markdown a page of the tables stamped with the
# commit and the machine.
#
#   scripts/bench.sh [--quick] [--cores LIST] [--repetitions N] [--out DIR] [--markdown FILE]
#
# --quick          1 x 1 to 1024 x 1024 only, short runs (QZ_BENCH_SIDES overrides)
# --cores LIST     run pinned to these cores (taskset's list, e.g. 0-3); the stamp
#                  names the cores the benchmark ran on either way
# --repetitions N  interleaved runs of each benchmark, the median kept (default 3)
# --out DIR        where the JSON goes (default: bench-results/)
# --markdown FILE  also write the tables as Markdown, stamped
set -euo pipefail
cd "$(dirname "$0")/.."

out=bench-results
quick=0
cores=""
repetitions=3
markdown=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --repetitions) repetitions="$2"; shift ;;
    --out) out="$2"; shift ;;
    --markdown) markdown="$2"; shift ;;
    --cores) cores="$2"; shift ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

scripts/install-deps.sh --bench

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset default >/dev/null
cmake --build --preset default --target qz_bench

# Pinned from here on: the benchmark, and the stamp's count of cores, see
# only these.
if [ -n "$cores" ]; then taskset -pc "$cores" $$ >/dev/null; fi

loadBefore="$(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$out"
minTime=0.2
if [ "$quick" = 1 ]; then
  export QZ_BENCH_SIDES="${QZ_BENCH_SIDES:-1,512,1024}"
  minTime=0.05
fi
# One run per size, so that the interleaving shuffles the benchmarks of one
# size only and each size's data is made once.
# The tables are put together by the Debian packages' Python, the one the
# --bench packages went into.
python=/usr/bin/python3
if [ ! -x "$python" ]; then python=python3; fi

sides="${QZ_BENCH_SIDES:-1,256,512,1024,4096,8192}"
runs=()
for side in ${sides//,/ }; do
  QZ_BENCH_SIDES="$side" build/bin/qz_bench \
    --benchmark_filter='^(pixquot|addFloor|memcpy|cvDivide|cvDivideNew|lutquot|lutprod|lutcurve|lookupLoop|threads|cvDivideFresh)/' \
    --benchmark_min_time="$minTime" \
    --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$out/modules-$side.json" --benchmark_out_format=json >/dev/null
  runs+=("$out/modules-$side.json")
done
# Table rebuilds, once: each fill copy the processor runs beside the plain
# loop, and a rebuild through each module as a 1 x 1 call meets it. They run
# on the calling thread alone, so --cores with one core is their setting.
QZ_BENCH_SIDES=1 build/bin/qz_bench --benchmark_filter='^(tableFill|rebuild)/' \
  --benchmark_min_time="$minTime" \
  --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/rebuilds.json" --benchmark_out_format=json >/dev/null
runs+=("$out/rebuilds.json")
"$python" - "$out/modules.json" "${runs[@]}" <<'PY'
import json, sys
merged = None
for path in sys.argv[2:]:
    run = json.load(open(path))
    if merged is None:
        merged = run
    else:
        merged["benchmarks"] += run["benchmarks"]
json.dump(merged, open(sys.argv[1], "w"), indent=1)
PY
rm -f "${runs[@]}"

# The stamp: which code, on which machine.
commit="$(git rev-parse --short=12 HEAD 2>/dev/null || echo unknown)"
if ! git diff --quiet HEAD 2>/dev/null; then commit="$commit (with uncommitted changes)"; fi
cpu="$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)"
allowed="$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)"
machine="$cpu, runs on $(nproc) of $(nproc --all) cores ($allowed), Linux $(uname -r)"
load="load average $loadBefore at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
export QZ_STAMP_COMMIT="$commit" QZ_STAMP_MACHINE="$machine" QZ_STAMP_REPETITIONS="$repetitions"
export QZ_STAMP_LOAD="$load"

"$python" - "$out/modules.json" "$out/summary.json" "$markdown" <<'PY'
import json, os, re, sys

raw = json.load(open(sys.argv[1]))
ctx = raw["context"]
ns = {}  # benchmark name (without /real_time) -> median ns per element
for b in raw["benchmarks"]:
    if b.get("error_occurred"):
        continue
    if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
        continue
    name = re.sub(r"/real_time$", "", b.get("run_name", b["name"]))
    ns[name] = b["real_time"] * 1000.0 / b["elements"]  # microseconds per call -> ns per element

def get(*parts):
    return ns.get("/".join(str(p) for p in parts))

def fmt(v, digits=3):
    return "-" if v is None else f"{v:.{digits}f}"

def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b

opencv = ctx.get("opencv", "missing")
stamp = (f"commit {os.environ.get('QZ_STAMP_COMMIT', 'unknown')}; "
         f"{os.environ.get('QZ_STAMP_MACHINE', ctx.get('host_name'))}; {ctx.get('date')}; "
         f"all threads = {ctx.get('all_threads')}; OpenCV {opencv}; "
         f"median of {os.environ.get('QZ_STAMP_REPETITIONS', '1')} interleaved runs; "
         f"{os.environ.get('QZ_STAMP_LOAD', 'load not recorded')}")

# Each section: a title, a header and rows of cells, printed as text and
# written as Markdown.
sections = []
def section(title, head, rows, note=None):
    sections.append((title, head, rows, note))

classes = ["logical", "double", "single", "int8", "uint8", "int16", "uint16", "int32", "uint32"]
sides = sorted({int(n.split("/")[3]) for n in ns if n.startswith("pixquot/")})
summary = {"context": {k: ctx.get(k) for k in ("date", "host_name", "num_cpus", "mhz_per_cpu",
                                                "opencv", "all_threads")},
           "stamp": stamp, "pixquot": [], "tables": [], "targets": []}

for side in sides:
    rows = []
    for cls in classes:
        for path in ("accel", "kernel"):
            t1n = get("pixquot", cls, path, side, "t1", "new")
            if t1n is None:
                continue
            t1s = get("pixquot", cls, path, side, "t1", "session")
            alln = get("pixquot", cls, path, side, "tall", "new")
            alls = get("pixquot", cls, path, side, "tall", "session")
            add1 = get("addFloor", cls, side, "t1")
            addall = get("addFloor", cls, side, "tall")
            cv = get("cvDivide", cls, side)
            cvnew = get("cvDivideNew", cls, side)
            cvfresh = get("cvDivideFresh", cls, side)
            row = {"class": cls, "path": path, "side": side, "t1_new": t1n, "t1_session": t1s,
                   "all_new": alln, "all_session": alls, "add_t1": add1, "add_all": addall,
                   "memcpy_t1": get("memcpy", cls, side, "t1"), "cv_divide": cv,
                   "cv_divide_new": cvnew, "cv_divide_fresh": cvfresh,
                   "t1_new_over_cv_fresh": ratio(t1n, cvfresh),
                   "t1_new_over_cv": ratio(t1n, cv), "t1_session_over_cv": ratio(t1s, cv),
                   "t1_new_over_cv_new": ratio(t1n, cvnew),
                   "all_new_over_add_all": ratio(alln, addall),
                   "all_session_over_add_all": ratio(alls, addall)}
            summary["pixquot"].append(row)
            rows.append([cls, path, fmt(t1n), fmt(row["t1_new_over_cv"], 2),
                         fmt(row["t1_new_over_cv_fresh"], 2), fmt(row["t1_new_over_cv_new"], 2),
                         fmt(t1s),
                         fmt(row["t1_session_over_cv"], 2), fmt(cv), fmt(cvnew), fmt(alln),
                         fmt(row["all_new_over_add_all"], 2), fmt(alls),
                         fmt(row["all_session_over_add_all"], 2), fmt(addall)])
    section(f"pixquot, {side} x {side}: ns per element; new = a fresh result each call (its "
            "mapping, faults and unmapping timed), session = the memory of the last result reused",
            ["class", "path", "t1 new", "/cv", "/cv fresh", "/cv new", "t1 session", "/cv",
             "cv::divide", "cv new", "all new", "/add all", "all session", "/add all", "add all"], rows,
            "cv::divide: one thread, into an existing buffer; cv fresh: into a block of the host's "
            "mapped afresh, as the module's result is; cv new: making its own result; "
            "add all: c[i] = a[i] + b[i] on all threads into an existing buffer")

after = []
for side in sides:
    for threads in ("t1", "tall"):
        late = get("pixquot", "uint16", "accel", side, threads, "afterLarge")
        alone = get("pixquot", "uint16", "accel", side, threads, "session")
        if late is not None:
            after.append([str(side), threads, fmt(late), fmt(alone), fmt(ratio(late, alone), 2)])
if after:
    section("pixquot uint16 after a step that needed 1.5 GiB, against the same call alone "
            "(session): ns per element", ["side", "threads", "after", "alone", "ratio"], after)

table_sides = sorted({int(n.split("/")[3]) for n in ns if n.startswith("lookupLoop/")})
for side in table_sides:
    rows = []
    for module in ("lutquot", "lutprod", "lutcurve"):
        for shape in ("2d", "3d"):
            for image in ("random", "smooth"):
                c1 = get(module, shape, image, side, "t1", "cached")
                if c1 is None:
                    continue
                call = get(module, shape, image, side, "tall", "cached")
                l1 = get("lookupLoop", shape, image, side, "t1")
                lall = get("lookupLoop", shape, image, side, "tall")
                r1 = get(module, shape, image, side, "t1", "rebuilt")
                row = {"module": module, "shape": shape, "image": image, "side": side,
                       "t1_cached": c1, "loop_t1": l1, "t1_over_loop": ratio(c1, l1),
                       "all_cached": call, "loop_all": lall, "all_over_loop": ratio(call, lall),
                       "t1_rebuilt": r1, "t1_rebuilt_over_loop": ratio(r1, l1)}
                summary["tables"].append(row)
                rows.append([module, shape, image, fmt(c1), fmt(row["t1_over_loop"], 2), fmt(l1),
                             fmt(call), fmt(row["all_over_loop"], 2), fmt(lall), fmt(r1),
                             fmt(row["t1_rebuilt_over_loop"], 2)])
    section(f"table modules, {side} x {side} (x 3 for 3d): ns per element, result memory reused",
            ["module", "shape", "image", "t1 cached", "/loop", "loop t1", "all cached", "/loop",
             "loop all", "t1 rebuilt", "/loop"], rows,
            "loop: out[i] = table[in[i]] into an existing buffer, split over the same threads")

# Table rebuilds: microseconds per rebuild, each fill copy over the plain
# loop of the same run; then each module's whole 1 x 1 call that rebuilds.
rebuild_rows = []
for module in ("lutquot", "lutprod"):
    plain = get("tableFill", module, "plain")
    if plain is None:
        continue
    names = {n.split("/")[2] for n in ns if n.startswith(f"tableFill/{module}/")}
    plains = [p for p in ("plain", "plainAVX2") if p in names]
    widest = ["AVX3_DL", "AVX3", "AVX2", "SSE4", "SSSE3", "EMU128", "SCALAR"]
    vectors = sorted(names - set(plains), key=lambda c: widest.index(c) if c in widest else 99)
    for copy in plains + vectors:
        t = get("tableFill", module, copy)
        how = {"plain": "plain loop, baseline",
               "plainAVX2": "plain loop, AVX2"}.get(copy, f"vector fill, {copy}")
        rebuild_rows.append([module, how, fmt(None if t is None else t / 1000, 1),
                             fmt(ratio(t, plain), 2)])
        summary.setdefault("rebuilds", []).append({"module": module, "copy": copy, "ns": t,
                                                   "over_plain": ratio(t, plain)})
for module in ("lutquot", "lutprod", "lutcurve"):
    t = get("rebuild", module, "t1")
    if t is not None:
        plain = get("tableFill", module, "plain")
        rebuild_rows.append([module, "1 x 1 call, one thread", fmt(t / 1000, 1),
                             fmt(ratio(t, plain), 2)])
        summary.setdefault("rebuilds", []).append({"module": module, "copy": "call", "ns": t,
                                                   "over_plain": ratio(t, plain)})
if rebuild_rows:
    section("table rebuilds: microseconds per rebuild, and over the plain loop of the same run",
            ["module", "how", "us", "/plain"], rebuild_rows,
            "plain loop: entries[v] = formula(v) for v = 0, 1, ..., as the modules compiled it "
            "before (GCC's own vectorisation), for the baseline and for AVX2; vector fill, "
            "TARGET: the modules' fill in explicit vectors, as compiled for that target; "
            "1 x 1 call: the whole call with a new parameter each time, on the best copy")

# Threads: each count's time and its gain over one thread, beside cv::divide
# in row stripes on OpenCV's threads.
thread_counts = sorted({int(n.split("/")[3][1:]) for n in ns if n.startswith("threads/")})
thread_sides = sorted({int(n.split("/")[2]) for n in ns if n.startswith("threads/")})
rows = []
for side in thread_sides:
    for who in ("pixquot", "lutquot", "cvDivide"):
        one = get("threads", who, side, "t1")
        if one is None:
            continue
        cells = [who, str(side)]
        for count in thread_counts:
            t = get("threads", who, side, f"t{count}")
            cells += [fmt(t), fmt(ratio(one, t), 2)]
        rows.append(cells)
        summary.setdefault("threads", []).append(
            {"who": who, "side": side,
             "ns": {c: get("threads", who, side, f"t{c}") for c in thread_counts}})
if rows:
    head = ["who", "side"]
    for count in thread_counts:
        head += [f"t{count}", "gain"]
    section("threads: ns per element on 1, 2, 4 and all threads, results reused, and the gain "
            "over one thread", head, rows,
            "pixquot: uint16 on its default path; lutquot: a cached table on a random image; "
            "cvDivide: cv::divide of uint16 in row stripes on OpenCV's own threads (its peer)")

# The targets, each a ratio within this run.
targets = []
def target(what, figure, peer, limit):
    r = ratio(figure, peer)
    met = None if r is None else r <= limit
    summary["targets"].append({"target": what, "figure": figure, "peer": peer, "ratio": r,
                               "limit": limit, "met": met})
    targets.append([what, fmt(figure), fmt(peer), fmt(r, 2), f"{limit:.2f}",
                    "-" if met is None else ("yes" if met else "NO")])

if 1024 in sides:
    for cls in classes:
        path = "accel" if get("pixquot", cls, "accel", 1024, "t1", "new") is not None else "kernel"
        target(f"pixquot {cls} 1024^2 t1 new / cv::divide", get("pixquot", cls, path, 1024, "t1", "new"),
               get("cvDivide", cls, 1024), 2.0 if cls == "int32" else 1.3)
# int32 divides on eight double lanes where the processor has AVX-512: then
# at most 1.6 times cv::divide, both into an existing result.
avx512 = " avx512f " in " " + open("/proc/cpuinfo").read().replace("\n", " ") + " "
if 1024 in sides:
    target("pixquot int32 1024^2 t1 session / cv::divide, AVX-512" +
           ("" if avx512 else " (not on this processor)"),
           get("pixquot", "int32", "kernel", 1024, "t1", "session") if avx512 else None,
           get("cvDivide", "int32", 1024), 1.6)
# A lutquot rebuild at most 40 us where the processor has AVX-512 (its
# AVX3 copy fills the table), and on AVX2 at most half the plain loop's time.
copies = {n.split("/")[2] for n in ns if n.startswith("tableFill/lutquot/")}
avx512copy = next((c for c in ("AVX3_DL", "AVX3") if c in copies), None)
target("lutquot rebuild, AVX-512 copy, us" + ("" if avx512copy else " (not on this processor)"),
       get("tableFill", "lutquot", avx512copy) / 1000 if avx512copy else None, 1.0, 40.0)
if "AVX2" in copies:
    target("lutquot rebuild, AVX2 copy / plain loop, us", get("tableFill", "lutquot", "AVX2") / 1000,
           get("tableFill", "lutquot", "plain") / 1000, 0.5)
if 1024 in sides:
    for cls in classes:
        if cls == "int32":
            continue
        path = "accel" if get("pixquot", cls, "accel", 1024, "t1", "new") is not None else "kernel"
        target(f"pixquot {cls} 1024^2 t1 new / cv::divide fresh",
               get("pixquot", cls, path, 1024, "t1", "new"), get("cvDivideFresh", cls, 1024), 1.2)
# Four threads against one: at least 2.5 times faster at 1024^2 (the time
# at most 0.4 of one thread's); and never slower on more threads, at any
# size, within the run-to-run spread of 5 %.
if 4 in thread_counts:
    for who in ("pixquot", "lutquot"):
        target(f"{who} 1024^2 t4 / t1", get("threads", who, 1024, "t4"),
               get("threads", who, 1024, "t1"), 0.4)
for side in thread_sides:
    for who in ("pixquot", "lutquot"):
        for fewer, more in zip(thread_counts, thread_counts[1:]):
            target(f"{who} {side}^2 t{more} / t{fewer}", get("threads", who, side, f"t{more}"),
                   get("threads", who, side, f"t{fewer}"), 1.05)
for side in sides:
    if side >= 4096:
        target(f"pixquot uint16 {side}^2 t1 after a large step / alone",
               get("pixquot", "uint16", "accel", side, "t1", "afterLarge"),
               get("pixquot", "uint16", "accel", side, "t1", "session"), 1.15)
for row in summary["tables"]:
    target(f"{row['module']} {row['shape']} {row['image']} {row['side']}^2 all / loop all",
           row["all_cached"], row["loop_all"], 1.3)
section("targets: each figure over its peer from the same run",
        ["target", "figure", "peer", "ratio", "at most", "met"], targets)

print(stamp)
if opencv.startswith("missing"):
    print("(the cv::divide columns are missing: the benchmark was built without OpenCV)")
for title, head, rows, note in sections:
    widths = [max(len(str(c)) for c in col) for col in zip(head, *rows)] if rows else []
    print(f"\n{title}")
    print(" ".join(f"{h:>{w}}" for h, w in zip(head, widths)))
    for r in rows:
        print(" ".join(f"{c:>{w}}" for c, w in zip(r, widths)))
    if note:
        print(note)

json.dump(summary, open(sys.argv[2], "w"), indent=1)
written = [sys.argv[1], sys.argv[2]]
if sys.argv[3]:
    with open(sys.argv[3], "w") as md:
        md.write(f"Measured by `scripts/bench.sh`: {stamp}.\n")
        for title, head, rows, note in sections:
            md.write(f"\n### {title[0].upper() + title[1:]}\n\n")
            md.write("| " + " | ".join(head) + " |\n")
            md.write("|" + "---|" * len(head) + "\n")
            for r in rows:
                md.write("| " + " | ".join(str(c) for c in r) + " |\n")
            if note:
                md.write(f"\n{note[0].upper() + note[1:]}.\n")
    written.append(sys.argv[3])
print("\nwrote " + ", ".join(written))
PY
