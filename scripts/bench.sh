#!/usr/bin/env bash
# Builds the optimised preset, runs the side-by-side module benchmark and
# prints tables of nanoseconds per element with their ratios: to the add-loop
# floor, to cv::divide (when the build found OpenCV) and of all threads to one
# thread. Writes the benchmark's own JSON and a summary JSON.
#
#   scripts/bench.sh [--quick] [--out DIR]
#
# --quick    1 x 1 to 1024 x 1024 only, short runs (QZ_BENCH_SIDES overrides)
# --out DIR  where the JSON goes (default: bench-results/)
set -euo pipefail
cd "$(dirname "$0")/.."

out=bench-results
quick=0
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --out) out="$2"; shift ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

scripts/install-deps.sh --bench

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset default >/dev/null
cmake --build --preset default --target qz_bench

mkdir -p "$out"
minTime=0.3
if [ "$quick" = 1 ]; then
  export QZ_BENCH_SIDES="${QZ_BENCH_SIDES:-1,512,1024}"
  minTime=0.05
fi
build/bin/qz_bench \
  --benchmark_filter='^(pixquot|addFloor|memcpy|cvDivide|cvDivideNew|lutquot|lutprod|lutcurve|lookupLoop)/' \
  --benchmark_min_time="$minTime" \
  --benchmark_out="$out/modules.json" --benchmark_out_format=json >/dev/null

python3 - "$out/modules.json" "$out/summary.json" <<'PY'
import json, re, sys

raw = json.load(open(sys.argv[1]))
ctx = raw["context"]
ns = {}  # benchmark name (without /real_time) -> ns per element
for b in raw["benchmarks"]:
    if b.get("error_occurred"):
        continue
    name = re.sub(r"/real_time$", "", b["name"])
    ns[name] = b["real_time"] * 1000.0 / b["elements"]  # microseconds per call -> ns per element

def get(*parts):
    return ns.get("/".join(str(p) for p in parts))

def fmt(v, digits=3):
    return "-" if v is None else f"{v:.{digits}f}"

def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b

opencv = ctx.get("opencv", "missing")
print(f"OpenCV: {opencv}; all threads = {ctx.get('all_threads')}; "
      f"host: {ctx.get('host_name')}, {ctx.get('num_cpus')} CPUs at {ctx.get('mhz_per_cpu')} MHz")
if opencv.startswith("missing"):
    print("(the cv::divide column is missing: the benchmark was built without OpenCV)")

classes = ["logical", "double", "single", "int8", "uint8", "int16", "uint16", "int32", "uint32"]
sides = sorted({int(n.split("/")[3]) for n in ns if n.startswith("pixquot/")})
summary = {"context": {k: ctx.get(k) for k in ("date", "host_name", "num_cpus", "mhz_per_cpu",
                                                "opencv", "all_threads")},
           "pixquot": [], "tables": []}

for side in sides:
    print(f"\npixquot, {side} x {side}: ns per element (new = fresh result memory, "
          "session = reused); ratios of t1 new, then of the session figures (s...)")
    head = ("class", "path", "t1 new", "t1 sess", "all new", "all sess", "add t1", "add all",
            "memcpy", "cv", "cv new", "/add", "/cv", "/cvnew", "all/add", "t1/all", "sess/cv",
            "sall/add", "st1/all")
    print(" ".join(f"{h:>8}" for h in head))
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
            mem = get("memcpy", cls, side, "t1")
            cv = get("cvDivide", cls, side)
            cvnew = get("cvDivideNew", cls, side)
            row = {"class": cls, "path": path, "side": side, "t1_new": t1n, "t1_session": t1s,
                   "all_new": alln, "all_session": alls, "add_t1": add1, "add_all": addall,
                   "memcpy_t1": mem, "cv_divide": cv, "cv_divide_new": cvnew,
                   "t1_new_over_add": ratio(t1n, add1), "t1_new_over_cv": ratio(t1n, cv),
                   "t1_new_over_cv_new": ratio(t1n, cvnew),
                   "all_new_over_add_all": ratio(alln, addall),
                   "speedup_all_threads_new": ratio(t1n, alln),
                   "t1_session_over_cv": ratio(t1s, cv),
                   "all_session_over_add_all": ratio(alls, addall),
                   "speedup_all_threads_session": ratio(t1s, alls)}
            summary["pixquot"].append(row)
            cells = [cls, path] + [fmt(v) for v in (t1n, t1s, alln, alls, add1, addall, mem, cv,
                                                     cvnew)]
            cells += [fmt(row[k], 2) for k in ("t1_new_over_add", "t1_new_over_cv",
                                               "t1_new_over_cv_new", "all_new_over_add_all",
                                               "speedup_all_threads_new", "t1_session_over_cv",
                                               "all_session_over_add_all",
                                               "speedup_all_threads_session")]
            print(" ".join(f"{c:>8}" for c in cells))

table_sides = sorted({int(n.split("/")[3]) for n in ns if n.startswith("lookupLoop/")})
for side in table_sides:
    print(f"\ntable modules, {side} x {side} (x 3 for 3d): ns per element, result memory reused")
    head = ("module", "shape", "image", "t1 cache", "loop t1", "/loop", "all cache", "loop all",
            "/loop", "t1/all", "t1 rebuilt")
    print(" ".join(f"{h:>9}" for h in head))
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
                       "speedup_all_threads": ratio(c1, call), "t1_rebuilt": r1}
                summary["tables"].append(row)
                cells = [module, shape, image, fmt(c1), fmt(l1), fmt(row["t1_over_loop"], 2),
                         fmt(call), fmt(lall), fmt(row["all_over_loop"], 2),
                         fmt(row["speedup_all_threads"], 2), fmt(r1)]
                print(" ".join(f"{c:>9}" for c in cells))

json.dump(summary, open(sys.argv[2], "w"), indent=1)
print(f"\nwrote {sys.argv[1]} and {sys.argv[2]}")
PY
