// The image division functions against plain references written from their
// rules, each test on every SIMD target compiled in that this processor has.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "equality.h"
#include "everytarget.h"
#include "host/ippidiv.h"
#include "rows.h"

namespace {

using qztest::onEveryTarget;
using qztest::operator<<;

// One call shape for the four functions; the float one has no scale factor.
template <typename T>
IppStatus divide(const T* src1, int src1Step, const T* src2, int src2Step, T* dst, int dstStep,
                 IppiSize size, int scaleFactor) {
  if constexpr (std::is_same_v<T, Ipp8u>) {
    return ippiDiv_8u_C1RSfs(src1, src1Step, src2, src2Step, dst, dstStep, size, scaleFactor);
  } else if constexpr (std::is_same_v<T, Ipp16u>) {
    return ippiDiv_16u_C1RSfs(src1, src1Step, src2, src2Step, dst, dstStep, size, scaleFactor);
  } else if constexpr (std::is_same_v<T, Ipp16s>) {
    return ippiDiv_16s_C1RSfs(src1, src1Step, src2, src2Step, dst, dstStep, size, scaleFactor);
  } else {
    static_assert(std::is_same_v<T, Ipp32f>);
    (void)scaleFactor;
    return ippiDiv_32f_C1R(src1, src1Step, src2, src2Step, dst, dstStep, size);
  }
}

// The best target the processor runs (AVX-512 with or without the Ice Lake
// extensions, or AVX2) is compiled in and is the best the dispatch offers;
// each function picks its kernel through the run-time dispatch, which leaves
// the chosen target set. A library that fell back to a portable kernel passes
// every result test at a fraction of the speed. What the processor offers is
// asked independently of the library and of the SIMD library.
TEST(Dispatch, TheBestTargetTheProcessorRunsIsCompiledAndChosenAtRunTime) {
  const std::int64_t best = qztest::bestTargetOfThisProcessor();
  hwy::SetSupportedTargetsForTest(0);
  const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  if (best != 0) {
    EXPECT_EQ(targets.front(), best) << "best target " << hwy::TargetName(targets.front());
  }
  const auto dispatches = [](const char* name, const auto& call) {
    hwy::GetChosenTarget().DeInit();
    call();
    EXPECT_TRUE(hwy::GetChosenTarget().IsInitialized()) << name << " chose no target at run time";
  };
  Ipp8u u8[3] = {6, 2, 0};
  Ipp16u u16[3] = {6, 2, 0};
  Ipp16s s16[3] = {6, 2, 0};
  Ipp32f f32[3] = {6, 2, 0};
  const IppiSize one{1, 1};
  dispatches("8u", [&] { divide<Ipp8u>(&u8[1], 1, &u8[0], 1, &u8[2], 1, one, 0); });
  dispatches("16u", [&] { divide<Ipp16u>(&u16[1], 2, &u16[0], 2, &u16[2], 2, one, 0); });
  dispatches("16s", [&] { divide<Ipp16s>(&s16[1], 2, &s16[0], 2, &s16[2], 2, one, 0); });
  dispatches("32f", [&] { divide<Ipp32f>(&f32[1], 4, &f32[0], 4, &f32[2], 4, one, 0); });
  EXPECT_EQ(u8[2], 3);
  EXPECT_EQ(u16[2], 3);
  EXPECT_EQ(s16[2], 3);
  EXPECT_EQ(f32[2], 3.0f);
}

// Round half to even of n / d, d > 0, in exact integer arithmetic.
std::int64_t roundHalfEven(std::int64_t n, std::int64_t d) {
  std::int64_t q = n / d;
  std::int64_t r = n % d;
  if (r < 0) {  // make q the floor
    r += d;
    --q;
  }
  if (2 * r > d || (2 * r == d && (q & 1) != 0)) ++q;
  return q;
}

// The rules, straight: integer quotients exact, times 2^-scaleFactor, ties to
// even, saturated; a zero divisor gives 0, the maximum or the minimum by the
// dividend; floats are IEEE (double division narrowed once equals the
// correctly rounded float division).
template <typename T>
T expectedQuotient(T dividend, T divisor, int scaleFactor) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(static_cast<double>(dividend) / static_cast<double>(divisor));
  } else {
    const std::int64_t lowest = std::numeric_limits<T>::min();
    const std::int64_t highest = std::numeric_limits<T>::max();
    if (divisor == 0) return static_cast<T>(dividend == 0 ? 0 : dividend > 0 ? highest : lowest);
    // Beyond +-40 no 16-bit quotient changes any more (all round to 0, or all
    // saturate), and within it the arithmetic stays inside 64 bits.
    const int scale = std::clamp(scaleFactor, -40, 40);
    std::int64_t n = dividend;
    std::int64_t d = divisor;
    if (d < 0) {
      n = -n;
      d = -d;
    }
    if (scale >= 0) {
      d <<= scale;
    } else {
      n *= std::int64_t{1} << -scale;
    }
    return static_cast<T>(std::clamp(roundHalfEven(n, d), lowest, highest));
  }
}

constexpr unsigned char sentinel = 0xA5;

// An image in a byte buffer filled with a sentinel: rows step bytes apart,
// starting offset bytes in, so steps wider than a row and starts off the
// vector alignment are easy to make, and stray writes easy to see.
template <typename T>
class Image {
 public:
  Image(int width, int height, int step, int offset)
      : width_(width),
        height_(height),
        step_(step),
        offset_(offset),
        bytes_(static_cast<std::size_t>(offset + step * height + 16), sentinel) {}

  T* data() { return reinterpret_cast<T*>(bytes_.data() + offset_); }
  int step() const { return step_; }
  int width() const { return width_; }
  int height() const { return height_; }

  void set(int x, int y, T value) { std::memcpy(at(x, y), &value, sizeof(T)); }
  T get(int x, int y) const {
    T value;
    std::memcpy(&value, bytes_.data() + position(x, y), sizeof(T));
    return value;
  }

  // Every byte that is not an element of a row still holds the sentinel.
  bool untouchedOutsideRows() const {
    std::vector<bool> element(bytes_.size(), false);
    for (int y = 0; y < height_; ++y) {
      for (std::size_t i = 0; i < static_cast<std::size_t>(width_) * sizeof(T); ++i) {
        element[position(0, y) + i] = true;
      }
    }
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
      if (!element[i] && bytes_[i] != sentinel) return false;
    }
    return true;
  }

  bool allSentinel() const {
    return std::all_of(bytes_.begin(), bytes_.end(), [](unsigned char b) { return b == sentinel; });
  }

 private:
  std::size_t position(int x, int y) const {
    return static_cast<std::size_t>(offset_ + y * step_) + static_cast<std::size_t>(x) * sizeof(T);
  }
  unsigned char* at(int x, int y) { return bytes_.data() + position(x, y); }

  int width_;
  int height_;
  int step_;
  int offset_;
  std::vector<unsigned char> bytes_;
};

// Divides dividend by divisor over the quotient's geometry (the sources may
// hold more rows) and checks every element against the reference, reporting
// the first few differences.
template <typename T>
::testing::AssertionResult dividesLikeReference(Image<T>& divisor, Image<T>& dividend,
                                                Image<T>& quotient, int scaleFactor) {
  const IppStatus status =
      divide<T>(divisor.data(), divisor.step(), dividend.data(), dividend.step(), quotient.data(),
                quotient.step(), IppiSize{quotient.width(), quotient.height()}, scaleFactor);
  bool zeroDivisor = false;
  int wrong = 0;
  std::ostringstream report;
  for (int y = 0; y < quotient.height(); ++y) {
    for (int x = 0; x < quotient.width(); ++x) {
      const T b = divisor.get(x, y);
      const T a = dividend.get(x, y);
      zeroDivisor = zeroDivisor || b == T(0);
      const T want = expectedQuotient(a, b, scaleFactor);
      const T got = quotient.get(x, y);
      if (!qztest::sameValue(got, want) && ++wrong <= 5) {
        report << "\n  " << qztest::shownValue(a) << " / " << qztest::shownValue(b) << " at (" << x
               << ", " << y << "): got " << qztest::shownValue(got) << ", want "
               << qztest::shownValue(want);
      }
    }
  }
  const IppStatus wantStatus = zeroDivisor ? ippStsDivByZero : ippStsNoErr;
  if (wrong > 0 || status != wantStatus || !quotient.untouchedOutsideRows()) {
    return ::testing::AssertionFailure()
           << "scale " << scaleFactor << ": " << wrong << " wrong elements; status " << status
           << " (want " << wantStatus << ")"
           << (quotient.untouchedOutsideRows() ? "" : "; bytes outside the rows written")
           << report.str();
  }
  return ::testing::AssertionSuccess();
}

// Scale factors: the hot 0, small ones either way, those where every result
// becomes 0 or saturates, and extremes.
const int testedScaleFactors[] = {0,
                                  1,
                                  2,
                                  7,
                                  8,
                                  9,
                                  16,
                                  17,
                                  -1,
                                  -2,
                                  -8,
                                  -15,
                                  -16,
                                  -31,
                                  -32,
                                  40,
                                  -40,
                                  1000,
                                  -1000,
                                  std::numeric_limits<int>::max(),
                                  std::numeric_limits<int>::min()};

TEST(Div8u, EveryPairAtEveryScaleFactor) {
  // One 256 x 256 image holds every pair: the divisor is the row number, the
  // dividend the column.
  Image<Ipp8u> divisor(256, 256, 256, 0);
  Image<Ipp8u> dividend(256, 256, 256, 0);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      divisor.set(x, y, static_cast<Ipp8u>(y));
      dividend.set(x, y, static_cast<Ipp8u>(x));
    }
  }
  onEveryTarget([&] {
    for (const int scaleFactor : testedScaleFactors) {
      Image<Ipp8u> quotient(256, 256, 256, 0);
      EXPECT_TRUE(dividesLikeReference(divisor, dividend, quotient, scaleFactor));
    }
  });
}

// 16-bit pairs: for every divisor, dividends on and next to the rounding
// boundaries (remainder 0, b/2 - 1, b/2, b/2 + 1, b - 1) with random
// quotients, and the extremes; then uniformly random pairs.
template <typename T>
std::vector<std::pair<T, T>> sixteenBitPairs() {
  std::mt19937 random(2024);
  const std::int64_t lowest = std::numeric_limits<T>::min();
  const std::int64_t highest = std::numeric_limits<T>::max();
  std::vector<std::pair<T, T>> pairs;
  auto add = [&](std::int64_t dividend, std::int64_t divisor) {
    pairs.emplace_back(static_cast<T>(std::clamp(dividend, lowest, highest)),
                       static_cast<T>(divisor));
  };
  for (std::int64_t b = lowest; b <= highest; ++b) {
    const std::int64_t magnitude = b < 0 ? -b : b;
    const std::int64_t sign = std::is_signed_v<T> && (random() & 1) != 0 ? -1 : 1;
    const std::int64_t q =
        magnitude == 0 ? 0 : static_cast<std::int64_t>(random() % (highest / magnitude + 1));
    for (const std::int64_t r :
         {std::int64_t{0}, magnitude / 2 - 1, magnitude / 2, magnitude / 2 + 1, magnitude - 1}) {
      add(sign * (q * magnitude + std::max<std::int64_t>(r, 0)), b);
    }
    add(highest, b);
    add(lowest, b);
  }
  std::uniform_int_distribution<std::int64_t> any(lowest, highest);
  for (int i = 0; i < (1 << 18); ++i) add(any(random), any(random));
  return pairs;
}

template <typename T>
class SixteenBit : public ::testing::Test {};
using SixteenBitTypes = ::testing::Types<Ipp16u, Ipp16s>;
TYPED_TEST_SUITE(SixteenBit, SixteenBitTypes);

// The pairs as divisor and dividend images of the given width (the last
// partial row left out), with tight steps.
template <typename T>
struct PairImages {
  PairImages(const std::vector<std::pair<T, T>>& pairs, int width)
      : divisor(width, static_cast<int>(pairs.size()) / width, width * static_cast<int>(sizeof(T)),
                0),
        dividend(width, divisor.height(), divisor.step(), 0) {
    for (int y = 0; y < divisor.height(); ++y) {
      for (int x = 0; x < width; ++x) {
        const std::pair<T, T>& pair = pairs[static_cast<std::size_t>(y) * width + x];
        dividend.set(x, y, pair.first);
        divisor.set(x, y, pair.second);
      }
    }
  }
  Image<T> divisor;
  Image<T> dividend;
};

TYPED_TEST(SixteenBit, PairsOnAndNearRoundingBoundaries) {
  using T = TypeParam;
  const std::vector<std::pair<T, T>> pairs = sixteenBitPairs<T>();
  // The unscaled path, the common one, gets every pair; the scaled ones every
  // eighth, which still spans all divisors. Rows of an odd width, so every
  // row ends in a partial vector.
  std::vector<std::pair<T, T>> someOfThem;
  for (std::size_t i = 0; i < pairs.size(); i += 8) someOfThem.push_back(pairs[i]);
  PairImages<T> all(pairs, 1021);
  PairImages<T> some(someOfThem, 1021);
  onEveryTarget([&] {
    for (const int scaleFactor : testedScaleFactors) {
      PairImages<T>& images = scaleFactor == 0 ? all : some;
      Image<T> quotient(images.divisor.width(), images.divisor.height(), images.divisor.step(), 0);
      EXPECT_TRUE(dividesLikeReference(images.divisor, images.dividend, quotient, scaleFactor));
    }
  });
}

TEST(Div32f, AgainstIeeeReference) {
  // Every pair of special values, then random bit patterns (NaNs, infinities,
  // subnormals and all included).
  const float inf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float smallest = std::numeric_limits<float>::min();
  const float largest = std::numeric_limits<float>::max();
  std::vector<float> specials = {0.0f,
                                 1.0f,
                                 3.0f,
                                 0.1f,
                                 tiny,
                                 3 * tiny,
                                 smallest,
                                 largest,
                                 inf,
                                 1e-20f,
                                 1e20f,
                                 0.5f,
                                 std::numeric_limits<float>::quiet_NaN()};
  const std::size_t count = specials.size();
  for (std::size_t i = 0; i < count; ++i) specials.push_back(-specials[i]);
  std::vector<std::pair<float, float>> pairs;
  for (const float a : specials) {
    for (const float b : specials) pairs.emplace_back(a, b);
  }
  std::mt19937 random(7);
  for (int i = 0; i < (1 << 16); ++i) {
    const std::uint32_t bitsA = random();
    const std::uint32_t bitsB = random();
    float a;
    float b;
    std::memcpy(&a, &bitsA, sizeof a);
    std::memcpy(&b, &bitsB, sizeof b);
    pairs.emplace_back(a, b);
  }
  PairImages<float> images(pairs, static_cast<int>(pairs.size()));
  onEveryTarget([&] {
    Image<float> quotient(images.divisor.width(), 1, images.divisor.step(), 0);
    EXPECT_TRUE(dividesLikeReference(images.divisor, images.dividend, quotient, 0));
  });
}

// Single divisions worked out by hand from the rules, so that a reference that
// shares a mistake with the functions cannot hide it.
enum class Function { div8u, div16u, div16s, div32f };

struct HandCase {
  const char* name;
  Function function;
  double dividend;
  double divisor;
  int scaleFactor;
  double expected;  // NaN: a NaN
};

template <typename T>
IppStatus divideOne(double dividend, double divisor, int scaleFactor, double& result) {
  const T a = static_cast<T>(dividend);
  const T b = static_cast<T>(divisor);
  T c{};
  const IppStatus status =
      divide<T>(&b, sizeof(T), &a, sizeof(T), &c, sizeof(T), {1, 1}, scaleFactor);
  result = static_cast<double>(c);
  return status;
}

class HandCases : public ::testing::TestWithParam<HandCase> {};

TEST_P(HandCases, GiveTheWorkedOutQuotient) {
  const HandCase& row = GetParam();
  onEveryTarget([&] {
    double result = 0;
    IppStatus status = 0;
    switch (row.function) {
      case Function::div8u:
        status = divideOne<Ipp8u>(row.dividend, row.divisor, row.scaleFactor, result);
        break;
      case Function::div16u:
        status = divideOne<Ipp16u>(row.dividend, row.divisor, row.scaleFactor, result);
        break;
      case Function::div16s:
        status = divideOne<Ipp16s>(row.dividend, row.divisor, row.scaleFactor, result);
        break;
      case Function::div32f:
        status = divideOne<Ipp32f>(row.dividend, row.divisor, row.scaleFactor, result);
        break;
    }
    EXPECT_TRUE(qztest::sameValue(result, row.expected)) << result;
    EXPECT_EQ(status, row.divisor == 0 ? ippStsDivByZero : ippStsNoErr);
  });
}

constexpr double quietNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr float smallestSubnormal = std::numeric_limits<float>::denorm_min();
constexpr float floatMin = std::numeric_limits<float>::min();

const HandCase handCases[] = {
    {"u8_tie_5_2_to_even_2", Function::div8u, 5, 2, 0, 2},
    {"u8_tie_7_2_to_even_4", Function::div8u, 7, 2, 0, 4},
    {"u8_tie_1_2_to_even_0", Function::div8u, 1, 2, 0, 0},
    {"u8_2_3_rounds_up", Function::div8u, 2, 3, 0, 1},
    {"u8_1_3_rounds_down", Function::div8u, 1, 3, 0, 0},
    {"u8_255_1", Function::div8u, 255, 1, 0, 255},
    {"u8_200_0_is_max", Function::div8u, 200, 0, 0, 255},
    {"u8_0_0_is_0", Function::div8u, 0, 0, 0, 0},
    {"u8_0_0_scaled_is_0", Function::div8u, 0, 0, -3, 0},
    {"u8_1_0_scaled_is_max", Function::div8u, 1, 0, 5, 255},
    {"u8_scale_1_halves_tie_to_even", Function::div8u, 5, 1, 1, 2},
    {"u8_scale_2_quarters", Function::div8u, 7, 1, 2, 2},
    {"u8_scale_minus_1_doubles", Function::div8u, 1, 3, -1, 1},
    {"u8_scale_minus_4_saturates", Function::div8u, 100, 3, -4, 255},
    {"u8_scale_9_is_zero", Function::div8u, 255, 1, 9, 0},
    {"u16_tie_65535_2_to_even", Function::div16u, 65535, 2, 0, 32768},
    {"u16_tie_3_2_to_even", Function::div16u, 3, 2, 0, 2},
    {"u16_65535_0_is_max", Function::div16u, 65535, 0, 0, 65535},
    {"u16_0_0_is_0", Function::div16u, 0, 0, 0, 0},
    {"u16_near_half_below", Function::div16u, 32767, 65535, 0, 0},
    {"u16_near_half_above", Function::div16u, 32768, 65535, 0, 1},
    {"u16_65534_65535", Function::div16u, 65534, 65535, 0, 1},
    {"u16_scale_1", Function::div16u, 65535, 1, 1, 32768},
    {"u16_scale_minus_1_saturates", Function::div16u, 40000, 1, -1, 65535},
    {"u16_scale_16_tie_to_0", Function::div16u, 32768, 1, 16, 0},
    {"u16_scale_minus_31_one_over_max", Function::div16u, 1, 65535, -31, 32769},
    {"s16_min_over_minus_1_saturates", Function::div16s, -32768, -1, 0, 32767},
    {"s16_min_over_1", Function::div16s, -32768, 1, 0, -32768},
    {"s16_max_over_minus_1", Function::div16s, 32767, -1, 0, -32767},
    {"s16_tie_minus_5_2_to_even", Function::div16s, -5, 2, 0, -2},
    {"s16_tie_7_minus_2_to_even", Function::div16s, 7, -2, 0, -4},
    {"s16_minus_2_3", Function::div16s, -2, 3, 0, -1},
    {"s16_minus_1_3", Function::div16s, -1, 3, 0, 0},
    {"s16_0_minus_5", Function::div16s, 0, -5, 0, 0},
    {"s16_5_0_is_max", Function::div16s, 5, 0, 0, 32767},
    {"s16_minus_5_0_is_min", Function::div16s, -5, 0, 0, -32768},
    {"s16_0_0_is_0", Function::div16s, 0, 0, 0, 0},
    {"s16_scale_1_negative_tie", Function::div16s, -3, 1, 1, -2},
    {"s16_scale_minus_2_saturates_low", Function::div16s, -10000, 1, -2, -32768},
    {"s16_scale_minus_1_min_over_minus_1", Function::div16s, -32768, -1, -1, 32767},
    {"f32_one_third", Function::div32f, 1, 3, 0, static_cast<double>(1.0f / 3.0f)},
    {"f32_positive_over_zero", Function::div32f, 2, 0, 0, infinity},
    {"f32_negative_over_zero", Function::div32f, -2, 0, 0, -infinity},
    {"f32_positive_over_negative_zero", Function::div32f, 2, -0.0, 0, -infinity},
    {"f32_zero_over_zero", Function::div32f, 0, 0, 0, quietNaN},
    {"f32_nan_over_two", Function::div32f, quietNaN, 2, 0, quietNaN},
    {"f32_inf_over_inf", Function::div32f, infinity, infinity, 0, quietNaN},
    {"f32_negative_over_inf", Function::div32f, -2, infinity, 0, -0.0},
    {"f32_zero_over_negative", Function::div32f, 0, -5, 0, -0.0},
    {"f32_overflow_to_inf", Function::div32f, 3e38, 0.001, 0, infinity},
    {"f32_subnormal_result", Function::div32f, floatMin, 4, 0, floatMin / 4},
    {"f32_smallest_halved_ties_to_zero", Function::div32f, smallestSubnormal, 2, 0, 0},
    {"f32_three_smallest_halved_to_even", Function::div32f, 3 * smallestSubnormal, 2, 0,
     2 * smallestSubnormal},
    {"f32_subnormal_over_subnormal", Function::div32f, 3 * smallestSubnormal, smallestSubnormal, 0,
     3},
};

INSTANTIATE_TEST_SUITE_P(Rules, HandCases, ::testing::ValuesIn(handCases), qztest::RowName());

template <typename T>
class Layout : public ::testing::Test {};
using AllTypes = ::testing::Types<Ipp8u, Ipp16u, Ipp16s, Ipp32f>;
TYPED_TEST_SUITE(Layout, AllTypes);

// Widths around every vector width, one row and several, starts off the
// vector alignment, steps wider than the row and different for each image,
// and a zero divisor nowhere, in the first element or in the last (which a
// partial vector handles): all elements right, the status right, and nothing
// written beyond the rows.
TYPED_TEST(Layout, RowsStepsWidthsAndStarts) {
  using T = TypeParam;
  const int size = static_cast<int>(sizeof(T));
  std::mt19937 random(11);
  std::uniform_int_distribution<int> value(std::is_signed_v<T> ? -300 : 0,
                                           sizeof(T) == 1 ? 255 : 300);
  const std::vector<int> scaleFactors =
      std::is_floating_point_v<T> ? std::vector<int>{0} : std::vector<int>{0, 1};
  onEveryTarget([&] {
    for (int width = 1; width <= 33; ++width) {
      for (const int height : {1, 3}) {
        for (const int offset : {0, 1, 3}) {
          for (const int zeroAt : {-1, 0, 1}) {  // none, the first element, the last
            for (const int scaleFactor : scaleFactors) {
              Image<T> divisor(width, height, (width + 3) * size, offset * size);
              Image<T> dividend(width, height, (width + 1) * size, (offset + 1) * size);
              Image<T> quotient(width, height, (width + 5) * size, (offset + 2) * size);
              for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                  int b = value(random);
                  if (b == 0) b = 7;
                  divisor.set(x, y, static_cast<T>(b));
                  dividend.set(x, y, static_cast<T>(value(random)));
                }
              }
              if (zeroAt == 0) divisor.set(0, 0, T(0));
              if (zeroAt == 1) divisor.set(width - 1, height - 1, T(0));
              SCOPED_TRACE("width " + std::to_string(width) + ", height " + std::to_string(height) +
                           ", offset " + std::to_string(offset) + ", zero at " +
                           std::to_string(zeroAt));
              EXPECT_TRUE(dividesLikeReference(divisor, dividend, quotient, scaleFactor));
            }
          }
        }
      }
    }
  });
}

// Argument errors, one broken argument a row (two where a row shows which
// check comes first): the status, and nothing written.
struct ErrorCase {
  const char* name;
  bool nullSrc1, nullSrc2, nullDst;
  int width, height;
  int src1Step, src2Step, dstStep;  // in elements; 0 and below as they are
  IppStatus expected;
};

const ErrorCase errorCases[] = {
    {"null first source", true, false, false, 4, 2, 4, 4, 4, ippStsNullPtrErr},
    {"null second source", false, true, false, 4, 2, 4, 4, 4, ippStsNullPtrErr},
    {"null destination", false, false, true, 4, 2, 4, 4, 4, ippStsNullPtrErr},
    {"zero width", false, false, false, 0, 2, 4, 4, 4, ippStsSizeErr},
    {"negative width", false, false, false, -4, 2, 4, 4, 4, ippStsSizeErr},
    {"zero height", false, false, false, 4, 0, 4, 4, 4, ippStsSizeErr},
    {"negative height", false, false, false, 4, -1, 4, 4, 4, ippStsSizeErr},
    {"zero first step", false, false, false, 4, 2, 0, 4, 4, ippStsStepErr},
    {"negative second step", false, false, false, 4, 2, 4, -4, 4, ippStsStepErr},
    {"zero destination step", false, false, false, 4, 2, 4, 4, 0, ippStsStepErr},
    {"null pointer before size", true, false, false, 0, 0, 4, 4, 4, ippStsNullPtrErr},
    {"size before step", false, false, false, 4, 0, 0, 0, 0, ippStsSizeErr},
};

TYPED_TEST(Layout, ArgumentErrorsWriteNothing) {
  using T = TypeParam;
  const int size = static_cast<int>(sizeof(T));
  onEveryTarget([&] {
    for (const ErrorCase& row : errorCases) {
      SCOPED_TRACE(row.name);
      Image<T> divisor(4, 2, 4 * size, 0);
      Image<T> dividend(4, 2, 4 * size, 0);
      Image<T> quotient(4, 2, 4 * size, 0);
      for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
          divisor.set(x, y, T(1));
          dividend.set(x, y, T(1));
        }
      }
      const IppStatus status =
          divide<T>(row.nullSrc1 ? nullptr : divisor.data(), row.src1Step * size,
                    row.nullSrc2 ? nullptr : dividend.data(), row.src2Step * size,
                    row.nullDst ? nullptr : quotient.data(), row.dstStep * size,
                    IppiSize{row.width, row.height}, 0);
      EXPECT_EQ(status, row.expected);
      EXPECT_TRUE(quotient.allSentinel());
    }
  });
}

}  // namespace
