// pixquot with the wrapper's image division functions, through the real
// loader: uint8, uint16, int16 and single take the accelerated path by
// default and give the functions' results (ties to even, IEEE single), the
// other classes keep their kernels, and SPRAX_OFFER=none brings the kernels
// back. Each test loads the module itself, since the offer is read when the
// module is loaded; the tests of results run on every compiled target.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "equality.h"
#include "everytarget.h"
#include "moduletest.h"
#include "pixquottest.h"

namespace {

using qztest::onEveryTarget;
using qztest::succeeded;

// Loads pixquot with the wrapper offering what `offer` names (null: the
// wrapper's default), and restores the environment.
std::unique_ptr<qz::Module> loadPixquot(const char* offer) {
  if (offer == nullptr) {
    unsetenv("SPRAX_OFFER");
  } else {
    setenv("SPRAX_OFFER", offer, 1);
  }
  auto module = std::make_unique<qz::Module>(qztest::modulePath("pixquot"));
  unsetenv("SPRAX_OFFER");
  return module;
}

const bool poisoned = [] {
  qz::setPoisonUninitialised(true);
  return true;
}();

// The image functions' rule: the exact quotient rounded to the nearest
// integer, ties to even, saturated; x/0 gives 0 for 0, else the maximum, or
// the minimum for a negative dividend. The double quotient of two 16-bit
// integers is close enough to the exact one that rounding it with ties to
// even (the default mode) decides every case as the exact quotient would.
template <typename T>
T imageDivision(T a, T b) {
  constexpr double max = std::numeric_limits<T>::max();
  constexpr double min = std::numeric_limits<T>::min();
  if (b == 0) return a == 0 ? T{0} : a > 0 ? static_cast<T>(max) : static_cast<T>(min);
  const double q = std::nearbyint(static_cast<double>(a) / static_cast<double>(b));
  return static_cast<T>(std::min(max, std::max(min, q)));
}

template <typename T>
::testing::AssertionResult dividesLikeTheImageFunctions(qz::Module& module, qzClassID classID,
                                                        const std::vector<T>& a,
                                                        const std::vector<T>& b) {
  qz::ArrayPtr dividend = qztest::arrayOf<T>(classID, {a.size(), 1}, a);
  qz::ArrayPtr divisor = qztest::arrayOf<T>(classID, {b.size(), 1}, b);
  qz::CallResult outcome = qztest::callModule(module, {dividend.get(), divisor.get()});
  if (!succeeded(outcome)) return succeeded(outcome);
  const std::vector<T> c = qztest::valuesOf<T>(outcome.result.get());
  for (std::size_t i = 0; i < a.size(); ++i) {
    const T expected = imageDivision(a[i], b[i]);
    if (c[i] != expected) {
      return ::testing::AssertionFailure()
             << +a[i] << " / " << +b[i] << " gave " << +c[i] << ", expected " << +expected;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(AcceleratedPath, Uint8TakesTheImageFunctionForEveryPair) {
  auto module = loadPixquot(nullptr);
  std::vector<std::uint8_t> a;
  std::vector<std::uint8_t> b;
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 256; ++y) {
      a.push_back(static_cast<std::uint8_t>(x));
      b.push_back(static_cast<std::uint8_t>(y));
    }
  }
  onEveryTarget([&] { EXPECT_TRUE(dividesLikeTheImageFunctions(*module, qzUINT8_CLASS, a, b)); });
}

template <typename T>
class SixteenBit : public ::testing::Test {};
using SixteenBitTypes = ::testing::Types<std::uint16_t, std::int16_t>;
TYPED_TEST_SUITE(SixteenBit, SixteenBitTypes);

TYPED_TEST(SixteenBit, TakesTheImageFunctionOnASampleWithTiesAndExtremes) {
  using T = TypeParam;
  const qzClassID classID = std::is_signed_v<T> ? qzINT16_CLASS : qzUINT16_CLASS;
  auto module = loadPixquot(nullptr);
  std::mt19937_64 rng(16);
  std::vector<T> a;
  std::vector<T> b;
  pixquottest::samplePairs<T>(1 << 18, rng, a, b);
  const T extremes[] = {std::numeric_limits<T>::min(), static_cast<T>(-1), 0, 1, 2, 3,
                        std::numeric_limits<T>::max()};
  for (T x : extremes) {
    for (T y : extremes) {
      a.push_back(x);
      b.push_back(y);
    }
  }
  onEveryTarget([&] { EXPECT_TRUE(dividesLikeTheImageFunctions(*module, classID, a, b)); });
}

TEST(AcceleratedPath, TiesGoToEvenThereAndAwayFromZeroInTheKernels) {
  const std::vector<std::uint8_t> a = {5, 7, 1, 3};
  const std::vector<std::uint8_t> b = {2, 2, 2, 2};
  qz::ArrayPtr dividend = qztest::arrayOf<std::uint8_t>(qzUINT8_CLASS, {1, 4}, a);
  qz::ArrayPtr divisor = qztest::arrayOf<std::uint8_t>(qzUINT8_CLASS, {1, 4}, b);
  {
    auto accelerated = loadPixquot(nullptr);
    qz::CallResult outcome = qztest::callModule(*accelerated, {dividend.get(), divisor.get()});
    ASSERT_TRUE(succeeded(outcome));
    EXPECT_EQ(qztest::valuesOf<std::uint8_t>(outcome.result.get()),
              (std::vector<std::uint8_t>{2, 4, 0, 2}));
  }
  auto kernels = loadPixquot("none");
  qz::CallResult outcome = qztest::callModule(*kernels, {dividend.get(), divisor.get()});
  ASSERT_TRUE(succeeded(outcome));
  EXPECT_EQ(qztest::valuesOf<std::uint8_t>(outcome.result.get()),
            (std::vector<std::uint8_t>{3, 4, 1, 2}));
}

TEST(AcceleratedPath, SingleFollowsIeeeArithmetic) {
  auto module = loadPixquot(nullptr);
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> a = {1, -1, 0, 1, 3e38f, 1, inf, 7};
  const std::vector<float> b = {0, 0, 0, -0.0f, 0.001f, 3, inf, 2};
  qz::ArrayPtr dividend = qztest::arrayOf<float>(qzSINGLE_CLASS, {2, 2, 2}, a);
  qz::ArrayPtr divisor = qztest::arrayOf<float>(qzSINGLE_CLASS, {2, 2, 2}, b);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  onEveryTarget([&] {
    qz::CallResult outcome = qztest::callModule(*module, {dividend.get(), divisor.get()});
    ASSERT_TRUE(succeeded(outcome));
    EXPECT_EQ(qz::dimsOf(outcome.result.get()), (std::vector<qzSize64>{2, 2, 2}));
    EXPECT_TRUE(qztest::sameValues(qztest::valuesOf<float>(outcome.result.get()),
                                   {inf, -inf, nan, -inf, inf, 1.0f / 3.0f, nan, 3.5f}));
  });
}

TEST(AcceleratedPath, EmptyArraysGiveEmptyResultsOfTheirClass) {
  auto module = loadPixquot(nullptr);
  for (qzClassID classID : {qzUINT8_CLASS, qzUINT16_CLASS, qzINT16_CLASS, qzSINGLE_CLASS}) {
    qz::ArrayPtr dividend = qz::makeArray(classID, {0, 3});
    qz::ArrayPtr divisor = qz::makeArray(classID, {0, 3});
    qz::CallResult outcome = qztest::callModule(*module, {dividend.get(), divisor.get()});
    ASSERT_TRUE(succeeded(outcome)) << qz::className(classID);
    EXPECT_EQ(qzGetClassID(outcome.result.get()), classID);
    EXPECT_EQ(qz::dimsOf(outcome.result.get()), (std::vector<qzSize64>{0, 3}));
  }
}

TEST(AcceleratedPath, OtherClassesKeepTheirKernels) {
  auto module = loadPixquot(nullptr);
  qz::ArrayPtr dividend = qztest::arrayOf<std::int8_t>(qzINT8_CLASS, {1, 3}, {5, -5, -128});
  qz::ArrayPtr divisor = qztest::arrayOf<std::int8_t>(qzINT8_CLASS, {1, 3}, {2, 2, -1});
  qz::CallResult outcome = qztest::callModule(*module, {dividend.get(), divisor.get()});
  ASSERT_TRUE(succeeded(outcome));
  EXPECT_EQ(qztest::valuesOf<std::int8_t>(outcome.result.get()),
            (std::vector<std::int8_t>{3, -3, 127}));
}

TEST(AcceleratedPath, AnOfferOfSomeFunctionsAcceleratesThoseClassesAlone) {
  auto module = loadPixquot("ippiDiv_16u_C1RSfs");
  qz::ArrayPtr a16 = qztest::arrayOf<std::uint16_t>(qzUINT16_CLASS, {1, 1}, {5});
  qz::ArrayPtr b16 = qztest::arrayOf<std::uint16_t>(qzUINT16_CLASS, {1, 1}, {2});
  qz::ArrayPtr a8 = qztest::arrayOf<std::uint8_t>(qzUINT8_CLASS, {1, 1}, {5});
  qz::ArrayPtr b8 = qztest::arrayOf<std::uint8_t>(qzUINT8_CLASS, {1, 1}, {2});
  qz::CallResult sixteen = qztest::callModule(*module, {a16.get(), b16.get()});
  qz::CallResult eight = qztest::callModule(*module, {a8.get(), b8.get()});
  ASSERT_TRUE(succeeded(sixteen));
  ASSERT_TRUE(succeeded(eight));
  EXPECT_EQ(qztest::valuesOf<std::uint16_t>(sixteen.result.get())[0], 2);  // ties to even
  EXPECT_EQ(qztest::valuesOf<std::uint8_t>(eight.result.get())[0], 3);     // half away from zero
}

}  // namespace
