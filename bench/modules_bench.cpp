// Whole module calls through the host stand-in, side by side in one process
// on the same data with what they are judged against: cv::divide on one
// thread into an existing buffer (when built with OpenCV), the add loop
// c[i] = a[i] + b[i] and memcpy (the memory floor, on one thread and on all);
// the table modules beside the plain lookup loop out[i] = table[in[i]].
//
// Every pixquot class on both paths (the wrapper's image functions and the
// kernels), at 1 x 1 up to 8192 x 8192 (QZ_BENCH_SIDES, a comma-separated
// list, narrows that), on one thread and on all, each with a new result per
// call in two allocator regimes: "new", where every large result is mapped
// afresh from the system (its pages fault in as they are written, and are
// unmapped after the call, in the timing), and "session", where the
// allocator keeps freed blocks and the next call reuses them; uint16 also in
// "afterLarge", the session just after a step that needed far more memory.
// The one-thread and all-thread modules are separate copies of the
// module file, so both live in one process with their own settings.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pixquot/classtraits.h"
#include "qzembed/embedding.h"
#include "workers/pool.h"

#ifdef QZ_BENCH_OPENCV
#include <opencv2/core.hpp>
#endif

namespace {

// ---- settings ---------------------------------------------------------------

std::vector<qzSize64> benchSides() {
  std::vector<qzSize64> sides;
  const char* setting = std::getenv("QZ_BENCH_SIDES");
  std::string text = setting != nullptr && *setting != '\0' ? setting : "1,512,1024,4096,8192";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const long side = std::strtol(text.substr(start, comma - start).c_str(), nullptr, 10);
    if (side > 0) sides.push_back(static_cast<qzSize64>(side));
    start = comma + 1;
  }
  return sides;
}

// All threads: the cores this process may run on, as the modules count them.
const unsigned allThreads = workers::threadCountFrom(nullptr);

// ---- allocator regimes -------------------------------------------------------

// afterLarge is the session regime entered just after a step that needed
// far more memory: the host's store of freed blocks starts full of blocks
// too large for the call.
enum class Allocation { fresh, session, afterLarge };

const char* allocationName(Allocation allocation) {
  switch (allocation) {
    case Allocation::fresh: return "new";
    case Allocation::session: return "session";
    case Allocation::afterLarge: return "afterLarge";
  }
  return "";
}

// Three 512 MiB arrays live at once, then freed: the store keeps as many of
// their blocks as it may. They are never written, so they cost address space
// only.
void leaveLargeBlocks() {
  qz::releaseCachedBlocks();
  std::vector<qz::ArrayPtr> step;
  for (int i = 0; i < 3; ++i) step.push_back(qz::makeArray(qzUINT8_CLASS, {512u << 20, 1}));
}

// On a virtual machine that reports free memory back to its host (free page
// reporting, as a Firecracker guest with page_reporting_order does), a fresh
// block can be memory the host has taken back: its first touch then faults
// in the host as well, about 2 ms per MiB against 0.06 ms for memory the
// guest still holds. The largest "new" figures show that, not the module: at
// 8192 x 8192 every call frees 512 MiB, which is reported and taken back
// before the next call maps it again, so one call of double took 0.09 to
// 1.7 s where a session call takes 60 ms. A process touching 512 MiB for the
// first time pays the same (1.06 s, then 33 ms on each later round).
//
// glibc maps blocks from the mmap threshold up afresh and returns them on
// free. Fixing the threshold at its floor (128 KiB) makes every large result
// new memory; turning mapping off (and trimming) keeps freed blocks in the
// heap, where the next call of the same size finds one. (Raising the
// threshold would not do: glibc caps it at 32 MiB.)
void useAllocation(Allocation allocation) {
  if (allocation == Allocation::fresh) {
    mallopt(M_MMAP_MAX, 65536);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    malloc_trim(0);
    qz::releaseCachedBlocks();
  } else {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  }
}

// ---- modules -----------------------------------------------------------------

// A private copy of a module file, loaded with QZ_NUM_THREADS and SPRAX_OFFER
// as given; the first call, made here, fixes the thread count.
struct LoadedCopy {
  std::string file;
  std::unique_ptr<qz::Module> module;
};

std::string copyDirectory() {
  static const std::string directory = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "qzbench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return directory;
}

qz::Module& moduleCopy(const std::string& name, unsigned threads, bool kernelsOnly = false) {
  static std::map<std::string, LoadedCopy> copies;
  const std::string key = name + "-t" + std::to_string(threads) + (kernelsOnly ? "-kernels" : "");
  LoadedCopy& copy = copies[key];
  if (copy.module) return *copy.module;
  copy.file = copyDirectory() + "/" + key + ".so";
  std::filesystem::copy_file(std::string(QZ_BENCH_MODULE_DIR) + "/" + name + ".so", copy.file,
                             std::filesystem::copy_options::overwrite_existing);
  setenv("QZ_NUM_THREADS", std::to_string(threads).c_str(), 1);
  if (kernelsOnly) setenv("SPRAX_OFFER", "none", 1);
  copy.module = std::make_unique<qz::Module>(copy.file);
  // One small call, so the module reads its settings now.
  qz::ArrayPtr one = qz::makeArray(qzUINT16_CLASS, {1, 1});
  qz::ArrayPtr factor = qz::makeArray(qzDOUBLE_CLASS, {1, 1});
  std::vector<const qzArray*> inputs = {one.get(), name == "pixquot" ? one.get() : factor.get()};
  if (name == "lutcurve") inputs.insert(inputs.end(), 4, factor.get());
  copy.module->call(inputs);
  unsetenv("QZ_NUM_THREADS");
  unsetenv("SPRAX_OFFER");
  return *copy.module;
}

void removeCopies() {
  std::error_code ignored;
  std::filesystem::remove_all(copyDirectory(), ignored);
}

// ---- data --------------------------------------------------------------------

std::uint64_t nextRandom(std::uint64_t& state) {  // splitmix64
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Operands of a class: any bit patterns for the integers, values in
// -1000..1000 for the floating classes, 0 or 1 for logical; one divisor in
// 97 is zero, as in real images.
template <typename Class>
qz::ArrayPtr operandArray(qzSize64 side, std::uint64_t seed, bool divisor) {
  using T = typename Class::operand;
  qz::ArrayPtr array = qz::makeArray(Class::code, {side, side});
  T* data = qz::dataOf<T>(array.get());
  const qzSize64 count = side * side;
  std::uint64_t state = seed;
  for (qzSize64 i = 0; i < count; ++i) {
    const std::uint64_t bits = nextRandom(state);
    if constexpr (Class::code == qzLOGICAL_CLASS) {
      data[i] = static_cast<T>(bits & 1);
    } else if constexpr (std::is_floating_point_v<T>) {
      data[i] = static_cast<T>(static_cast<double>(bits >> 11) * 0x1p-53 * 2000.0 - 1000.0);
    } else {
      data[i] = static_cast<T>(bits);
    }
    if (divisor && i % 97 == 0) data[i] = 0;
  }
  return array;
}

// The data of the current size, kept while its benchmarks run and dropped
// when the next size starts, so only one size is in memory at a time.
struct SideData {
  qzSize64 side = 0;
  std::map<int, std::pair<qz::ArrayPtr, qz::ArrayPtr>> operands;  // by class code
  std::map<std::string, qz::ArrayPtr> images;                     // by shape and kind
};

SideData& dataFor(qzSize64 side) {
  static SideData data;
  if (data.side != side) {
    data = SideData{};
    data.side = side;
    malloc_trim(0);
    qz::releaseCachedBlocks();
  }
  return data;
}

template <typename Class>
const std::pair<qz::ArrayPtr, qz::ArrayPtr>& operands(qzSize64 side) {
  auto& slot = dataFor(side).operands[Class::code];
  if (!slot.first) {
    slot.first = operandArray<Class>(side, 1 + Class::code, false);
    slot.second = operandArray<Class>(side, 100 + Class::code, true);
  }
  return slot;
}

// A uint16 image, side x side (x 3): random values over the whole range, or
// a smooth one (gentle ramps, as a photograph's neighbouring pixels are).
const qzArray* lutImage(qzSize64 side, bool planes, bool smooth) {
  const std::string key = std::string(planes ? "3d" : "2d") + (smooth ? "smooth" : "random");
  qz::ArrayPtr& image = dataFor(side).images[key];
  if (!image) {
    std::vector<qzSize64> dims = {side, side};
    if (planes) dims.push_back(3);
    image = qz::makeArray(qzUINT16_CLASS, dims);
    std::uint16_t* data = qz::dataOf<std::uint16_t>(image.get());
    const qzSize64 count = qzGetNumberOfElements_w64(image.get());
    std::uint64_t state = 7;
    for (qzSize64 i = 0; i < count; ++i) {
      const qzSize64 row = i % side;
      const qzSize64 column = (i / side) % side;
      data[i] =
          smooth ? static_cast<std::uint16_t>((row * 40000 / side + column * 25000 / side) & 0xFFFF)
                 : static_cast<std::uint16_t>(nextRandom(state));
    }
  }
  return image.get();
}

#ifdef QZ_BENCH_OPENCV
// The operands of a class as OpenCV matrices over the same memory, with
// OpenCV set to one thread.
template <typename Class>
std::pair<cv::Mat, cv::Mat> cvOperands(qzSize64 side) {
  const auto& [a, b] = operands<Class>(side);
  const int type = CV_MAKETYPE(cv::DataType<typename Class::operand>::depth, 1);
  const int rows = static_cast<int>(side);
  cv::setNumThreads(1);
  return {cv::Mat(rows, rows, type, qzGetData(a.get())),
          cv::Mat(rows, rows, type, qzGetData(b.get()))};
}
#endif

// ---- the floors --------------------------------------------------------------

// Runs body(first, count) over count elements on the benchmark's own pool of
// all threads, split as the modules split.
template <typename Body>
void overThreads(unsigned threads, std::uint64_t count, const Body& body) {
  static workers::Pool pool(allThreads);
  const workers::Parts split = workers::splitFor(count, 65536, threads);
  if (split.count() == 1) {
    body(std::uint64_t{0}, count);
    return;
  }
  pool.run(static_cast<unsigned>(split.count()),
           [&](unsigned i) { body(split.begin(i), split.size(i)); });
}

// The floors are compiled as the kernels are: vectorised (-O3), and for
// AVX2 too, chosen at run time.
template <typename In, typename Out>
__attribute__((noinline, target_clones("avx2", "default"))) void addLoop(const In* __restrict a,
                                                                         const In* __restrict b,
                                                                         Out* __restrict c,
                                                                         std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    c[i] = static_cast<Out>(static_cast<Out>(a[i]) + static_cast<Out>(b[i]));
  }
}

__attribute__((noinline, target_clones("avx2", "default"))) void lookupLoop(
    const std::uint16_t* __restrict table, const std::uint16_t* __restrict in,
    std::uint16_t* __restrict out, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) out[i] = table[in[i]];
}

void setCounters(benchmark::State& state, qzSize64 elements) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(elements));
  state.counters["elements"] = static_cast<double>(elements);
}

// ---- registration ------------------------------------------------------------

std::string threadsName(unsigned threads) { return threads == 1 ? "t1" : "tall"; }

benchmark::internal::Benchmark* withUnits(benchmark::internal::Benchmark* b) {
  return b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

template <typename Class>
void registerDivision(qzSize64 side) {
  using Operand = typename Class::operand;
  using Result = typename Class::result;
  const std::string cls = qz::className(Class::code);
  const std::string at = "/" + std::to_string(side);
  const qzSize64 elements = side * side;

  for (unsigned threads : {1u, allThreads}) {
    for (bool kernels : {false, true}) {
      // Only the classes the class list sends to the wrapper have two paths.
      if (!kernels && Class::path != pixquot::Path::imageFunction) continue;
      for (Allocation allocation :
           {Allocation::fresh, Allocation::session, Allocation::afterLarge}) {
        // One class stands for every one after a large step.
        if (allocation == Allocation::afterLarge &&
            (Class::code != qzUINT16_CLASS || side < 1024 || kernels)) {
          continue;
        }
        const std::string name = "pixquot/" + cls + "/" + (kernels ? "kernel" : "accel") + at +
                                 "/" + threadsName(threads) + "/" + allocationName(allocation);
        withUnits(benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
          const auto& [a, b] = operands<Class>(side);
          qz::Module& module = moduleCopy("pixquot", threads, kernels);
          useAllocation(allocation);
          if (allocation == Allocation::afterLarge) leaveLargeBlocks();
          const std::vector<const qzArray*> inputs = {a.get(), b.get()};
          // In a session the first call, untimed, maps the block the timed
          // ones reuse: in the random interleaving of the script's runs, a
          // mapping made on memory the host has taken back (see above) would
          // otherwise weigh on a whole repetition.
          if (allocation != Allocation::fresh) module.call(inputs);
          // Freed blocks an earlier benchmark left in the heap would be found
          // before the system is asked: in the new regime they are given back
          // (their pages dropped) after every large call. The giving back is
          // timed: unmapping a result is part of what a fresh one costs.
          const bool giveBack = allocation == Allocation::fresh && elements >= 32768;
          for (auto _ : state) {
            {
              qz::CallResult outcome = module.call(inputs);
              if (!outcome.ok) {
                state.SkipWithError(outcome.message.c_str());
                break;
              }
              benchmark::DoNotOptimize(qzGetData(outcome.result.get()));
            }
            if (giveBack) {
              malloc_trim(0);
              qz::releaseCachedBlocks();
            }
          }
          useAllocation(Allocation::fresh);
          setCounters(state, elements);
        }));
      }
    }
    // The floors: into a buffer that already exists (and has been written).
    withUnits(benchmark::RegisterBenchmark(
        ("addFloor/" + cls + at + "/" + threadsName(threads)).c_str(),
        [=](benchmark::State& state) {
          const auto& [a, b] = operands<Class>(side);
          std::vector<Result> c(elements);
          const auto* x = qz::dataOf<const Operand>(a.get());
          const auto* y = qz::dataOf<const Operand>(b.get());
          for (auto _ : state) {
            overThreads(threads, elements, [&](std::uint64_t first, std::uint64_t count) {
              addLoop(x + first, y + first, c.data() + first, count);
            });
            benchmark::DoNotOptimize(c.data());
            benchmark::ClobberMemory();
          }
          setCounters(state, elements);
        }));
    withUnits(benchmark::RegisterBenchmark(
        ("memcpy/" + cls + at + "/" + threadsName(threads)).c_str(), [=](benchmark::State& state) {
          const auto& [a, b] = operands<Class>(side);
          std::vector<Operand> c(elements);
          const auto* x = qz::dataOf<const Operand>(a.get());
          for (auto _ : state) {
            overThreads(threads, elements, [&](std::uint64_t first, std::uint64_t count) {
              std::memcpy(c.data() + first, x + first, count * sizeof(Operand));
            });
            benchmark::DoNotOptimize(c.data());
            benchmark::ClobberMemory();
          }
          setCounters(state, elements);
        }));
  }

#ifdef QZ_BENCH_OPENCV
  // cv::divide on one thread, into an existing buffer and making its result.
  // OpenCV has no 32-bit unsigned matrices; logical is divided as uint8 into
  // double, as pixquot does.
  if constexpr (Class::code != qzUINT32_CLASS) {
    // Into a result as fresh as the module's own: a block of the host's,
    // mapped afresh and given back after each call, as in the new regime.
    withUnits(benchmark::RegisterBenchmark(
        ("cvDivideFresh/" + cls + at).c_str(), [=](benchmark::State& state) {
          const auto [x, y] = cvOperands<Class>(side);
          const int resultDepth = cv::DataType<Result>::depth;
          const int rows = static_cast<int>(side);
          const bool giveBack = elements >= 32768;
          for (auto _ : state) {
            {
              qz::ArrayPtr result = qz::makeArray(qzUINT8_CLASS, {elements * sizeof(Result), 1});
              cv::Mat z(rows, rows, CV_MAKETYPE(resultDepth, 1), qzGetData(result.get()));
              cv::divide(x, y, z, 1.0, resultDepth);
              benchmark::DoNotOptimize(z.data);
              benchmark::ClobberMemory();
            }
            if (giveBack) {
              malloc_trim(0);
              qz::releaseCachedBlocks();
            }
          }
          setCounters(state, elements);
        }));
    for (bool existing : {true, false}) {
      const std::string name = std::string(existing ? "cvDivide/" : "cvDivideNew/") + cls + at;
      withUnits(benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        const auto [x, y] = cvOperands<Class>(side);
        const int resultDepth = cv::DataType<Result>::depth;
        const int rows = static_cast<int>(side);
        cv::Mat z(rows, rows, CV_MAKETYPE(resultDepth, 1));
        cv::divide(x, y, z, 1.0, resultDepth);
        for (auto _ : state) {
          if (existing) {
            cv::divide(x, y, z, 1.0, resultDepth);
            benchmark::DoNotOptimize(z.data);
          } else {
            cv::Mat made;
            cv::divide(x, y, made, 1.0, resultDepth);
            benchmark::DoNotOptimize(made.data);
          }
          benchmark::ClobberMemory();
        }
        setCounters(state, elements);
      }));
    }
  }
#endif
}

// The parameters of a table module call: factor 3 (or 5), or a curve with
// gamma 0.5 (or 0.6); per channel for three planes.
std::vector<qz::ArrayPtr> lutParameters(const std::string& name, bool planes, bool alternate) {
  auto value = [&](double v) {
    qz::ArrayPtr array = qz::makeArray(qzDOUBLE_CLASS, {1, planes ? qzSize64{3} : qzSize64{1}});
    double* data = qz::dataOf<double>(array.get());
    for (qzSize64 i = 0; i < (planes ? 3u : 1u); ++i) data[i] = v;
    return array;
  };
  std::vector<qz::ArrayPtr> arrays;
  if (name == "lutcurve") {
    arrays.push_back(value(1000));
    arrays.push_back(value(60000));
    arrays.push_back(value(0));
    arrays.push_back(value(65535));
    arrays.push_back(value(alternate ? 0.6 : 0.5));
  } else {
    arrays.push_back(value(alternate ? 5.0 : 3.0));
  }
  return arrays;
}

// The inputs of a table module's call on an image with the usual
// parameters, and with the other ones, which rebuild the tables.
struct LutCalls {
  LutCalls(const std::string& name, const qzArray* image, bool planes)
      : usual(lutParameters(name, planes, false)), other(lutParameters(name, planes, true)) {
    inputs.push_back(image);
    otherInputs.push_back(image);
    for (const auto& p : usual) inputs.push_back(p.get());
    for (const auto& p : other) otherInputs.push_back(p.get());
  }
  std::vector<qz::ArrayPtr> usual;
  std::vector<qz::ArrayPtr> other;
  std::vector<const qzArray*> inputs;
  std::vector<const qzArray*> otherInputs;
};

void registerTables(qzSize64 side) {
  const std::string at = "/" + std::to_string(side);
  for (bool planes : {false, true}) {
    for (bool smooth : {false, true}) {
      const std::string shape =
          std::string(planes ? "3d" : "2d") + "/" + (smooth ? "smooth" : "random");
      const qzSize64 elements = side * side * (planes ? 3 : 1);
      for (unsigned threads : {1u, allThreads}) {
        for (const char* module : {"lutquot", "lutprod", "lutcurve"}) {
          for (bool rebuild : {false, true}) {
            const std::string name = std::string(module) + "/" + shape + at + "/" +
                                     threadsName(threads) + (rebuild ? "/rebuilt" : "/cached");
            const std::string moduleName = module;
            withUnits(benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
              const qzArray* image = lutImage(side, planes, smooth);
              qz::Module& m = moduleCopy(moduleName, threads);
              const LutCalls calls(moduleName, image, planes);
              // The session regime: the result's memory is reused, so the
              // figure is the mapping's and the table's, not page faults'.
              useAllocation(Allocation::session);
              m.call(calls.inputs);
              bool flip = false;
              for (auto _ : state) {
                flip = rebuild && !flip;
                qz::CallResult outcome = m.call(flip ? calls.otherInputs : calls.inputs);
                benchmark::DoNotOptimize(qzGetData(outcome.result.get()));
              }
              useAllocation(Allocation::fresh);
              setCounters(state, elements);
            }));
          }
        }
        withUnits(benchmark::RegisterBenchmark(
            ("lookupLoop/" + shape + at + "/" + threadsName(threads)).c_str(),
            [=](benchmark::State& state) {
              const qzArray* image = lutImage(side, planes, smooth);
              std::vector<std::uint16_t> table(65536);
              for (std::size_t v = 0; v < table.size(); ++v) {
                table[v] = static_cast<std::uint16_t>(v / 3);
              }
              std::vector<std::uint16_t> out(elements);
              const auto* in = qz::dataOf<const std::uint16_t>(image);
              for (auto _ : state) {
                overThreads(threads, elements, [&](std::uint64_t first, std::uint64_t count) {
                  lookupLoop(table.data(), in + first, out.data() + first, count);
                });
                benchmark::DoNotOptimize(out.data());
                benchmark::ClobberMemory();
              }
              setCounters(state, elements);
            }));
      }
    }
  }
}

// A table rebuild as a user meets it: a 1 x 1 image through the module on
// one thread, its parameters changed on every call (factor 3 and 5, gamma
// 0.5 and 0.6), so every call fills a table; the call around it is the
// 1 x 1 rows' few hundred nanoseconds.
void registerRebuilds() {
  for (const char* module : {"lutquot", "lutprod", "lutcurve"}) {
    const std::string moduleName = module;
    withUnits(benchmark::RegisterBenchmark(
        ("rebuild/" + moduleName + "/t1").c_str(), [=](benchmark::State& state) {
          qz::Module& m = moduleCopy(moduleName, 1);
          const qzArray* image = lutImage(1, false, false);
          const LutCalls calls(moduleName, image, false);
          useAllocation(Allocation::session);
          bool flip = false;
          for (auto _ : state) {
            flip = !flip;
            qz::CallResult outcome = m.call(flip ? calls.otherInputs : calls.inputs);
            benchmark::DoNotOptimize(qzGetData(outcome.result.get()));
          }
          useAllocation(Allocation::fresh);
          setCounters(state, 1);
        }));
  }
}

// The same calls on 1, 2, 4 and all threads (each count the machine has),
// results reused: pixquot uint16 on its default path and lutquot's cached
// table on a random image, so the gain of every added thread shows at
// every size, within one run.
void registerScaling(qzSize64 side) {
  using Uint16 = pixquot::DivisionClass<qzUINT16_CLASS, std::uint16_t, std::uint16_t,
                                        pixquot::Rule::saturating, pixquot::Path::imageFunction>;
  std::vector<unsigned> counts;
  for (unsigned threads : {1u, 2u, 4u, allThreads}) {
    if (threads <= allThreads && std::find(counts.begin(), counts.end(), threads) == counts.end()) {
      counts.push_back(threads);
    }
  }
  const std::string at = "/" + std::to_string(side);
  for (unsigned threads : counts) {
    for (const char* module : {"pixquot", "lutquot"}) {
      const std::string moduleName = module;
      const std::string name = "threads/" + moduleName + at + "/t" + std::to_string(threads);
      withUnits(benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        qz::Module& m = moduleCopy(moduleName, threads);
        std::vector<qz::ArrayPtr> parameters;
        std::vector<const qzArray*> inputs;
        if (moduleName == "pixquot") {
          const auto& [a, b] = operands<Uint16>(side);
          inputs = {a.get(), b.get()};
        } else {
          parameters = lutParameters(moduleName, false, false);
          inputs = {lutImage(side, false, false), parameters[0].get()};
        }
        useAllocation(Allocation::session);
        m.call(inputs);
        for (auto _ : state) {
          qz::CallResult outcome = m.call(inputs);
          benchmark::DoNotOptimize(qzGetData(outcome.result.get()));
        }
        useAllocation(Allocation::fresh);
        setCounters(state, side * side);
      }));
    }
#ifdef QZ_BENCH_OPENCV
    // The peer: cv::divide in row stripes on OpenCV's own threads, into an
    // existing buffer.
    withUnits(benchmark::RegisterBenchmark(
        ("threads/cvDivide" + at + "/t" + std::to_string(threads)).c_str(),
        [=](benchmark::State& state) {
          const auto& [a, b] = operands<Uint16>(side);
          const int rows = static_cast<int>(side);
          cv::Mat x(rows, rows, CV_16UC1, qzGetData(a.get()));
          cv::Mat y(rows, rows, CV_16UC1, qzGetData(b.get()));
          cv::Mat z(rows, rows, CV_16UC1);
          cv::setNumThreads(static_cast<int>(threads));
          const auto stripes = [&](const cv::Range& range) {
            cv::Mat quotient = z.rowRange(range);
            cv::divide(x.rowRange(range), y.rowRange(range), quotient, 1.0, CV_16U);
          };
          cv::parallel_for_(cv::Range(0, rows), stripes);
          for (auto _ : state) {
            cv::parallel_for_(cv::Range(0, rows), stripes);
            benchmark::DoNotOptimize(z.data);
            benchmark::ClobberMemory();
          }
          cv::setNumThreads(1);
          setCounters(state, side * side);
        }));
#endif
  }
}

const bool registered = [] {
  useAllocation(Allocation::fresh);
  std::atexit(removeCopies);
#ifdef QZ_BENCH_OPENCV
  benchmark::AddCustomContext("opencv", CV_VERSION);
#else
  benchmark::AddCustomContext("opencv", "missing (built without OpenCV)");
#endif
  benchmark::AddCustomContext("all_threads", std::to_string(allThreads));
  for (qzSize64 side : benchSides()) {
    pixquot::forEachClass(pixquot::DivisionClasses{},
                          [side](auto cls) { registerDivision<decltype(cls)>(side); });
    if (side >= 1024) registerTables(side);
    if (side == 1) registerRebuilds();
    registerScaling(side);
  }
  return true;
}();

}  // namespace
