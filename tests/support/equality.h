// Test support: the one comparison of results for the whole suite. Two values
// are the same when they are equal, NaN being the same as any NaN and -0
// differing from 0; integers compare as integers.
#ifndef QZ_TESTS_EQUALITY_H
#define QZ_TESTS_EQUALITY_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace qztest {

template <typename T>
bool sameValue(T actual, T expected) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(actual) || std::isnan(expected)) {
      return std::isnan(actual) && std::isnan(expected);
    }
    return actual == expected && std::signbit(actual) == std::signbit(expected);
  } else {
    return actual == expected;
  }
}

// A value as a number (8-bit integers too), floating values to the last digit.
template <typename T>
std::string shownValue(T value) {
  std::ostringstream out;
  out.precision(17);
  out << +value;
  return out.str();
}

// Element by element; a failure tells how many elements differ and shows the
// first of them.
template <typename T>
::testing::AssertionResult sameValues(const std::vector<T>& actual,
                                      const std::vector<T>& expected) {
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure()
           << actual.size() << " elements, expected " << expected.size();
  }
  std::size_t differing = 0;
  std::size_t first = 0;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (!sameValue(actual[i], expected[i]) && differing++ == 0) first = i;
  }
  if (differing == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << differing << " of " << actual.size() << " elements differ; the first is element "
         << first << ": " << shownValue(actual[first]) << ", expected "
         << shownValue(expected[first]);
}

}  // namespace qztest

#endif  // QZ_TESTS_EQUALITY_H
