// The suite's comparison itself: a comparison that let -0 pass for 0, or one
// NaN fail against another, would weaken every test that uses it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "equality.h"

namespace {

TEST(SameValue, NanMatchesAnyNanAndZerosDifferBySign) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The two NaNs differ in sign and payload, yet must match.
  EXPECT_TRUE(qztest::sameValue(nan, -std::nan("7")));
  EXPECT_TRUE(qztest::sameValue(std::nanf(""), -std::nanf("3")));
  EXPECT_FALSE(qztest::sameValue(nan, 0.0));
  EXPECT_FALSE(qztest::sameValue(0.0, nan));
  // The == operator calls these equal; only the sign bit tells them apart.
  EXPECT_FALSE(qztest::sameValue(-0.0, 0.0));
  EXPECT_FALSE(qztest::sameValue(0.0f, -0.0f));
  EXPECT_TRUE(qztest::sameValue(-0.0, -0.0));
  // Neighbouring doubles must differ: the comparison has no tolerance.
  EXPECT_FALSE(qztest::sameValue(1.0, std::nextafter(1.0, 2.0)));
  EXPECT_TRUE(qztest::sameValue(std::int16_t{-5}, std::int16_t{-5}));
  EXPECT_FALSE(qztest::sameValue(std::uint8_t{255}, std::uint8_t{254}));
}

// Elements 1 and 3 differ in the last pair of vectors, so the message counts 2 but shows only
// element 1. Its 7 must appear as a digit, although a stream would write a std::uint8_t as a
// character. A length mismatch is reported before any element is compared.
TEST(SameValues, AFailureCountsTheDifferencesAndShowsTheFirst) {
  EXPECT_TRUE(qztest::sameValues(std::vector<double>{1, -0.0}, {1, -0.0}));
  const ::testing::AssertionResult shorter = qztest::sameValues(std::vector<double>{1}, {1, 2});
  EXPECT_FALSE(shorter);
  EXPECT_STREQ(shorter.message(), "1 elements, expected 2");
  const ::testing::AssertionResult differ =
      qztest::sameValues(std::vector<std::uint8_t>{1, 7, 3, 9}, {1, 2, 3, 4});
  EXPECT_FALSE(differ);
  EXPECT_STREQ(differ.message(), "2 of 4 elements differ; the first is element 1: 7, expected 2");
}

}  // namespace
