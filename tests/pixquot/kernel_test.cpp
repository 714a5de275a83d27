// The kernels of every processor target compiled in that this machine runs,
// each chosen through the run-time dispatch, against the plain reference:
// every pair of 8-bit operands, structured and sampled 16- and 32-bit pairs,
// floating special values, and lengths and starts around the vector width.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "everytarget.h"
#include "pixquot/kernels.h"
#include "pixquottest.h"
#include "qzembed/embedding.h"

namespace {

using pixquot::DivisionClasses;
using pixquot::forEachClass;
using pixquot::KernelSet;
using pixquot::Rule;
using pixquottest::matchesReference;

// A pattern no kernel writes by chance in every byte of a result.
constexpr unsigned char poison = 0xA5;

template <typename Class>
std::vector<typename Class::result> divideWith(const KernelSet& set,
                                               const std::vector<typename Class::operand>& a,
                                               const std::vector<typename Class::operand>& b) {
  std::vector<typename Class::result> c(a.size());
  std::memset(c.data(), poison, c.size() * sizeof(c[0]));
  set.byClass[Class::code](a.data(), b.data(), c.data(), a.size());
  return c;
}

template <typename Class>
::testing::AssertionResult divisionMatches(const KernelSet& set,
                                           const std::vector<typename Class::operand>& a,
                                           const std::vector<typename Class::operand>& b) {
  const std::vector<typename Class::result> c = divideWith<Class>(set, a, b);
  return matchesReference<Class>(a.data(), b.data(), c.data(), a.size());
}

// Values an integer type's arithmetic turns on: zero, small values, the
// extremes and their neighbours, powers of two.
template <typename T>
std::vector<T> edgeValues() {
  using L = std::numeric_limits<T>;
  std::vector<std::int64_t> wide = {0,          1,          2,         3,     5,
                                    7,          127,        128,       255,   256,
                                    32767,      32768,      65535,     65536, (1 << 24) + 1,
                                    2147483647, 2147483648, 4294967295};
  if (std::is_signed_v<T>) {
    const std::size_t positives = wide.size();
    for (std::size_t i = 1; i < positives; ++i) wide.push_back(-wide[i]);
  }
  std::vector<T> values;
  for (std::int64_t v : wide) {
    if (v >= static_cast<std::int64_t>(L::min()) && v <= static_cast<std::int64_t>(L::max())) {
      values.push_back(static_cast<T>(v));
    }
  }
  values.push_back(L::min());
  values.push_back(static_cast<T>(L::min() + 1));
  values.push_back(L::max());
  values.push_back(static_cast<T>(L::max() - 1));
  return values;
}

// Every pair of two value lists.
template <typename T>
void allPairs(const std::vector<T>& dividends, const std::vector<T>& divisors, std::vector<T>& a,
              std::vector<T>& b) {
  for (T x : dividends) {
    for (T y : divisors) {
      a.push_back(x);
      b.push_back(y);
    }
  }
}

template <typename T>
std::vector<T> everyValue() {
  std::vector<T> values;
  for (std::int64_t v = std::numeric_limits<T>::min(); v <= std::numeric_limits<T>::max(); ++v) {
    values.push_back(static_cast<T>(v));
  }
  return values;
}

// Each test runs once per target, with the dispatch forced to it (the row is
// the target's Highway bit), as Highway's own tests do.
class PixquotKernels : public ::testing::TestWithParam<std::int64_t> {
 protected:
  void SetUp() override { hwy::SetSupportedTargetsForTest(GetParam()); }
  void TearDown() override { hwy::SetSupportedTargetsForTest(0); }
  // The table the module would divide with on this target.
  const KernelSet& set() const { return pixquot::kernels(); }
  std::mt19937_64 rng{20240611};
};

TEST_P(PixquotKernels, TheDispatchGivesTheTableOfTheForcedTarget) {
  EXPECT_EQ(set().target, GetParam()) << "got " << hwy::TargetName(set().target);
}

TEST_P(PixquotKernels, EveryPairOf8BitOperands) {
  forEachClass(DivisionClasses{}, [&](auto cls) {
    using Class = decltype(cls);
    using T = typename Class::operand;
    if constexpr (sizeof(T) == 1) {
      SCOPED_TRACE(qz::className(Class::code));
      const std::vector<T> values = everyValue<T>();
      std::vector<T> a;
      std::vector<T> b;
      allPairs(values, values, a, b);
      EXPECT_TRUE(divisionMatches<Class>(set(), a, b));
    }
  });
}

TEST_P(PixquotKernels, SixteenBitOperands) {
  forEachClass(DivisionClasses{}, [&](auto cls) {
    using Class = decltype(cls);
    using T = typename Class::operand;
    if constexpr (sizeof(T) == 2) {
      SCOPED_TRACE(qz::className(Class::code));
      // Every dividend by edge and random divisors, every divisor under edge
      // and random dividends, and a large sample of pairs.
      std::vector<T> chosen = edgeValues<T>();
      for (int i = 0; i < 48; ++i) chosen.push_back(pixquottest::anyValue<T>(rng));
      const std::vector<T> values = everyValue<T>();
      std::vector<T> a;
      std::vector<T> b;
      pixquottest::samplePairs(std::size_t{1} << 20, rng, a, b);
      allPairs(values, chosen, a, b);
      allPairs(chosen, values, a, b);
      EXPECT_TRUE(divisionMatches<Class>(set(), a, b));
    }
  });
}

TEST_P(PixquotKernels, ThirtyTwoBitOperands) {
  forEachClass(DivisionClasses{}, [&](auto cls) {
    using Class = decltype(cls);
    using T = typename Class::operand;
    if constexpr (Class::rule == Rule::saturating && sizeof(T) == 4) {
      SCOPED_TRACE(qz::className(Class::code));
      std::vector<T> a;
      std::vector<T> b;
      pixquottest::samplePairs(std::size_t{1} << 20, rng, a, b);
      allPairs(edgeValues<T>(), edgeValues<T>(), a, b);
      // Exact ties (2n+1)m / 2m of both signs at every magnitude, which a
      // rounding to nearest even, or a half added without its sign, gets
      // wrong in one direction or the other.
      for (int i = 0; i < 4096; ++i) {
        const std::int64_t m = std::int64_t{1} << (rng() % 31);
        const std::int64_t limit = static_cast<std::int64_t>(std::numeric_limits<T>::max()) / m;
        const std::int64_t odd = static_cast<std::int64_t>(rng() % ((limit + 1) / 2)) * 2 + 1;
        const std::int64_t sign = std::is_signed_v<T> && (rng() & 1) ? -1 : 1;
        const std::int64_t divisorSign = std::is_signed_v<T> && (rng() & 2) ? -1 : 1;
        if (2 * m > static_cast<std::int64_t>(std::numeric_limits<T>::max())) continue;
        a.push_back(static_cast<T>(sign * odd * m));
        b.push_back(static_cast<T>(divisorSign * 2 * m));
      }
      EXPECT_TRUE(divisionMatches<Class>(set(), a, b));
    }
  });
}

template <typename T>
std::vector<T> specialValues() {
  using L = std::numeric_limits<T>;
  return {T(0),
          -T(0),
          T(1),
          T(-1),
          T(3),
          T(0.1),
          T(-2.5),
          L::infinity(),
          -L::infinity(),
          L::quiet_NaN(),
          -L::quiet_NaN(),
          L::denorm_min(),
          -L::denorm_min(),
          L::min(),
          L::max(),
          L::lowest(),
          L::epsilon()};
}

TEST_P(PixquotKernels, FloatingOperands) {
  forEachClass(DivisionClasses{}, [&](auto cls) {
    using Class = decltype(cls);
    using T = typename Class::operand;
    if constexpr (std::is_floating_point_v<T>) {
      SCOPED_TRACE(qz::className(Class::code));
      std::vector<T> a;
      std::vector<T> b;
      pixquottest::samplePairs(std::size_t{1} << 18, rng, a, b);
      allPairs(specialValues<T>(), specialValues<T>(), a, b);
      EXPECT_TRUE(divisionMatches<Class>(set(), a, b));
    }
  });
}

// Lengths around every vector width and unroll a target may use, from
// starts that no vector load finds aligned; the elements around the result
// stay as they were.
TEST_P(PixquotKernels, TailLengthsAndUnalignedStarts) {
  constexpr std::size_t guard = 16;
  forEachClass(DivisionClasses{}, [&](auto cls) {
    using Class = decltype(cls);
    using Operand = typename Class::operand;
    using Result = typename Class::result;
    SCOPED_TRACE(qz::className(Class::code));
    for (std::size_t count = 0; count <= 68; ++count) {
      for (std::size_t start = 0; start < 4; ++start) {
        std::vector<Operand> a;
        std::vector<Operand> b;
        pixquottest::samplePairs(count + 8, rng, a, b);
        std::vector<Result> c(count + 2 * guard + 4);
        std::memset(c.data(), poison, c.size() * sizeof(Result));
        const std::vector<Result> before = c;
        Result* out = c.data() + guard + start;
        set().byClass[Class::code](a.data() + start, b.data() + (start + 1) % 4, out, count);
        ASSERT_TRUE(
            matchesReference<Class>(a.data() + start, b.data() + (start + 1) % 4, out, count))
            << count << " elements from element " << start;
        EXPECT_EQ(0, std::memcmp(c.data(), before.data(), (guard + start) * sizeof(Result)));
        EXPECT_EQ(0, std::memcmp(out + count, before.data() + guard + start + count,
                                 (c.size() - guard - start - count) * sizeof(Result)))
            << "written beyond " << count << " elements";
      }
    }
  });
}

// Single-precision division of 16-bit operands gives exactly the results of
// the double rule; this checks every pair, on all cores: about 80 CPU seconds
// per target, in the optimised build and the sanitizer one alike.
TEST_P(PixquotKernels, EveryPairOf16BitOperands) {
  forEachClass(DivisionClasses{}, [&](auto cls) {
    using Class = decltype(cls);
    using T = typename Class::operand;
    if constexpr (Class::rule == Rule::saturating && sizeof(T) == 2) {
      SCOPED_TRACE(qz::className(Class::code));
      const std::vector<T> dividends = everyValue<T>();
      const pixquot::Kernel kernel = set().byClass[Class::code];
      const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
      std::vector<int> failures(workers, 0);
      std::vector<std::thread> threads;
      for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
          std::vector<T> divisors(dividends.size());
          std::vector<T> quotients(dividends.size());
          for (std::size_t d = w; d < dividends.size(); d += workers) {
            std::fill(divisors.begin(), divisors.end(), dividends[d]);
            kernel(dividends.data(), divisors.data(), quotients.data(), dividends.size());
            if (!matchesReference<Class>(dividends.data(), divisors.data(), quotients.data(),
                                         dividends.size())) {
              ++failures[w];
            }
          }
        });
      }
      for (std::thread& t : threads) t.join();
      EXPECT_EQ(0, std::count_if(failures.begin(), failures.end(), [](int f) { return f != 0; }))
          << "some divisors gave results off the rule";
    }
  });
}

// The module divides with kernels() alone, so a dispatch that fell back to a
// portable table on a processor with AVX2 or AVX-512 would pass every result
// test at a fraction of the speed. What the processor offers is asked
// independently of the dispatch.
TEST(KernelChoice, TheBestTargetTheProcessorRunsIsCompiledAndChosen) {
  const std::int64_t best = qztest::bestTargetOfThisProcessor();
  hwy::SetSupportedTargetsForTest(0);
  const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(pixquot::kernels().target, targets.front())
      << "chose " << hwy::TargetName(pixquot::kernels().target);
  if (best != 0) {
    EXPECT_EQ(targets.front(), best) << "best target " << hwy::TargetName(targets.front());
  }
}

// Every x86 target the dispatch can choose is compiled in, AVX-512 among
// them, so a machine that has it runs the widest vectors (and the tests run
// them there) even where the build machine lacks it.
TEST(KernelChoice, EveryTargetTheDispatchCanChooseIsCompiled) {
#if defined(__x86_64__)
  for (const std::int64_t target : {HWY_SSSE3, HWY_SSE4, HWY_AVX2, HWY_AVX3, HWY_AVX3_DL}) {
    EXPECT_NE(HWY_TARGETS & target, 0) << hwy::TargetName(target) << " is not compiled";
  }
#else
  GTEST_SKIP() << "the x86-64 targets only";
#endif
}

INSTANTIATE_TEST_SUITE_P(Targets, PixquotKernels,
                         ::testing::ValuesIn(hwy::SupportedAndGeneratedTargets()),
                         [](const ::testing::TestParamInfo<std::int64_t>& target) {
                           return std::string(hwy::TargetName(target.param));
                         });

}  // namespace
