// The division kernels of pixquot on every processor target this machine
// runs, and the wrapper's image division functions, on one megapixel; the
// table fills of lutquot and lutprod on every target too, beside the plain
// loop of the formula as the modules compiled it before, for the baseline
// and for AVX2.
#include <benchmark/benchmark.h>
#include <hwy/targets.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/ippidiv.h"
#include "lut/lookuptable.h"
#include "lutscale/scalefill.h"
#include "lutscale/scaleformula.h"
#include "pixquot/classtraits.h"
#include "pixquot/kernels.h"
#include "plainfill.h"
#include "qzembed/embedding.h"

namespace {

// One megapixel is 1,048,576 elements. Times the 4 bytes of the widest image type used here, that
// is 4,194,304, so the row step below still fits an int.
constexpr std::size_t pixels = 1024 * 1024;

// Operands with a few zero divisors, as real images have.
template <typename T>
std::vector<T> operands(std::uint32_t seed) {
  // The fixed seed makes the data repeat from call to call, so each target divides the same
  // operands and their figures can be compared.
  std::mt19937 random(seed);
  std::vector<T> values(pixels);
  for (T& value : values) {
    if constexpr (std::is_floating_point_v<T>) {
      value = static_cast<T>(std::uniform_real_distribution<double>(-1000, 1000)(random));
    } else {
      value = static_cast<T>(random());
    }
  }
  // Index 0 is included, so this sets 10,811 elements to zero. Dividends come from here too, so at
  // these positions zero is divided by zero.
  for (std::size_t i = 0; i < pixels; i += 97) values[i] = 0;
  return values;
}

// The table of one target, as the dispatch gives it when forced to it.
const pixquot::KernelSet* kernelsOf(std::int64_t target) {
  // The table must be fetched between these two settings: the first limits dispatch to one target,
  // and 0 lifts the limit again. The pointer is used later, when the benchmarks run, so the table
  // has to outlive this call.
  hwy::SetSupportedTargetsForTest(target);
  const pixquot::KernelSet* set = &pixquot::kernels();
  hwy::SetSupportedTargetsForTest(0);
  return set;
}

template <typename Class>
void registerKernel(const pixquot::KernelSet* set) {
  using Operand = typename Class::operand;
  using Result = typename Class::result;
  const std::string name = std::string("pixquotKernel/") + qz::className(Class::code) + "/" +
                           hwy::TargetName(set->target);
  // Only the table pointer is captured. The operands are built when the benchmark runs, before the
  // timed loop, so registering many benchmarks holds no image memory.
  benchmark::RegisterBenchmark(name.c_str(), [set](benchmark::State& state) {
    const std::vector<Operand> dividend = operands<Operand>(1);
    std::vector<Operand> divisor = operands<Operand>(2);
    // A uint8 operand with another result type marks the logical case. The mask leaves about half
    // the divisors zero.
    if constexpr (std::is_same_v<Operand, std::uint8_t> && !std::is_same_v<Result, Operand>) {
      for (Operand& value : divisor) value &= 1;  // logical: 0 or 1
    }
    std::vector<Result> quotient(pixels);
    const pixquot::Kernel kernel = set->byClass[Class::code];
    for (auto _ : state) {
      kernel(dividend.data(), divisor.data(), quotient.data(), pixels);
      benchmark::DoNotOptimize(quotient.data());
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pixels));
  });
}

template <typename T, typename Function>
void registerImageDivision(const char* name, Function function) {
  benchmark::RegisterBenchmark(name, [function](benchmark::State& state) {
    const std::vector<T> dividend = operands<T>(1);
    const std::vector<T> divisor = operands<T>(2);
    std::vector<T> quotient(pixels);
    // The image is a single row, so the step in bytes is the whole buffer.
    const int step = static_cast<int>(pixels * sizeof(T));
    for (auto _ : state) {
      // The divisor goes first here, the reverse of the kernel's argument order.
      benchmark::DoNotOptimize(function(divisor.data(), step, dividend.data(), step,
                                        quotient.data(), step,
                                        IppiSize{static_cast<int>(pixels), 1}));
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pixels));
  });
}

// One table rebuild: factor 3 and 5 by turns, so no two fills in a row are
// alike (a fill does not look at the last one, but the figures are then
// those of the module's rebuilt rows).
template <class Fill>
void registerFill(const std::string& name, Fill fill) {
  benchmark::RegisterBenchmark(name.c_str(), [fill](benchmark::State& state) {
    std::vector<std::uint16_t> entries(lut::tableSize);
    bool flip = false;
    for (auto _ : state) {
      flip = !flip;
      fill(entries.data(), flip ? 5.0 : 3.0);
      benchmark::DoNotOptimize(entries.data());
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * lut::tableSize);
    // Figures per rebuild in scripts/bench.sh, which divides by this count.
    state.counters["elements"] = 1;
  })->Unit(benchmark::kMicrosecond);
}

template <lutscale::Operation operation>
void registerFills(const std::string& module) {
  registerFill("tableFill/" + module + "/plain", &qzbench::plainFill<operation>);
#if defined(__x86_64__) || defined(__i386__)
  if (qzsimd::processorRuns(HWY_AVX2)) {
    registerFill("tableFill/" + module + "/plainAVX2", &qzbench::plainFillAvx2<operation>);
  }
#endif
  for (const auto& copy : lutscale::fillCopies<operation>()) {
    if (copy.function == nullptr || !qzsimd::processorRuns(copy.target)) continue;
    registerFill("tableFill/" + module + "/" + hwy::TargetName(copy.target), copy.function);
  }
}

const bool registered = [] {
  registerFills<lutscale::Operation::divide>("lutquot");
  registerFills<lutscale::Operation::multiply>("lutprod");
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    const pixquot::KernelSet* set = kernelsOf(target);
    pixquot::forEachClass(pixquot::DivisionClasses{}, [set](auto divisionClass) {
      registerKernel<decltype(divisionClass)>(set);
    });
  }
  registerImageDivision<Ipp8u>("spraxDiv/8u",
                               [](auto... args) { return ippiDiv_8u_C1RSfs(args..., 0); });
  registerImageDivision<Ipp16u>("spraxDiv/16u",
                                [](auto... args) { return ippiDiv_16u_C1RSfs(args..., 0); });
  registerImageDivision<Ipp16s>("spraxDiv/16s",
                                [](auto... args) { return ippiDiv_16s_C1RSfs(args..., 0); });
  registerImageDivision<Ipp32f>("spraxDiv/32f",
                                [](auto... args) { return ippiDiv_32f_C1R(args...); });
  return true;
}();

}  // namespace
