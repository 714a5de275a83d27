// What the pixquot tests share: the division rules written out plainly, one
// element at a time with every test spelt out, and operand samples that reach
// the cases that matter.
#ifndef PIXQUOT_TESTS_PIXQUOTTEST_H
#define PIXQUOT_TESTS_PIXQUOTTEST_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "equality.h"
#include "pixquot/classtraits.h"

namespace pixquottest {

// Operands are widened exactly; uint32 through a 64-bit signed integer, so
// that 4294967295 stays 4294967295.
template <typename T>
double widened(T v) {
  return static_cast<double>(static_cast<std::int64_t>(v));
}

// Signed results are truncated through a 32-bit signed integer, unsigned ones
// through a 64-bit signed integer, and their low bits kept.
template <typename T>
T truncated(double x) {
  if constexpr (std::is_signed_v<T>) {
    return static_cast<T>(static_cast<std::int32_t>(x));
  } else {
    return static_cast<T>(static_cast<std::int64_t>(x));
  }
}

template <typename T>
T referenceSaturating(T a, T b) {
  constexpr T max = std::numeric_limits<T>::max();
  constexpr T min = std::numeric_limits<T>::min();
  const double divisor = widened(b);
  if (divisor == 0.0) {
    if (a == 0) return 0;
    return a > 0 ? max : min;
  }
  const double q = widened(a) / divisor;
  if (q > static_cast<double>(max)) return max;
  if (q < static_cast<double>(min)) return min;
  if (q < 0) return truncated<T>(q - 0.5);
  if (q > 0) return truncated<T>(q + 0.5);
  return 0;
}

template <typename In, typename Out>
Out referenceFloating(In a, In b) {
  // Held where the compiler cannot see through, so a single quotient is the
  // double one rounded again, as the rule says, and not a single division.
  volatile double q = static_cast<double>(a) / static_cast<double>(b);
  return static_cast<Out>(q);
}

template <typename Class>
typename Class::result reference(typename Class::operand a, typename Class::operand b) {
  if constexpr (Class::rule == pixquot::Rule::saturating) {
    return referenceSaturating(a, b);
  } else {
    return referenceFloating<typename Class::operand, typename Class::result>(a, b);
  }
}

template <typename T>
std::string shown(T v) {
  std::ostringstream out;
  if constexpr (std::is_floating_point_v<T>) {
    out << std::hexfloat << v << std::defaultfloat << " (" << v << ")";
  } else {
    out << +v;
  }
  return out.str();
}

// Checks every result against the reference and names the first that differs.
template <typename Class>
::testing::AssertionResult matchesReference(const typename Class::operand* a,
                                            const typename Class::operand* b,
                                            const typename Class::result* c, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto expected = reference<Class>(a[i], b[i]);
    if (!qztest::sameValue(c[i], expected)) {
      return ::testing::AssertionFailure()
             << shown(a[i]) << " / " << shown(b[i]) << " gave " << shown(c[i]) << ", expected "
             << shown(expected) << " (element " << i << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// A value of any bit pattern.
template <typename T>
T anyValue(std::mt19937_64& rng) {
  const std::uint64_t bits = rng();
  T v;
  std::memcpy(&v, &bits, sizeof(T));
  return v;
}

// Operand pairs for the integer rule, in equal shares: any values; small
// divisors, which give large quotients; exact ties k + 1/2 of either sign; and
// zero divisors. For the floating rule, any bit patterns, whose quotients
// spread from underflow to overflow, with NaN among them.
template <typename T>
void samplePairs(std::size_t count, std::mt19937_64& rng, std::vector<T>& a, std::vector<T>& b) {
  a.resize(count);
  b.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    a[i] = anyValue<T>(rng);
    b[i] = anyValue<T>(rng);
    if constexpr (std::is_integral_v<T>) {
      switch (i % 4) {
        case 1: b[i] = static_cast<T>(b[i] % 8); break;
        case 2: {
          // a = k*b + b/2 with b even, so a/b lies halfway between integers.
          const std::int64_t limit = static_cast<std::int64_t>(std::numeric_limits<T>::max());
          const std::int64_t halfDivisors = std::min<std::int64_t>(100, limit / 4);
          const std::int64_t divisor = 2 * (1 + static_cast<std::int64_t>(rng() % halfDivisors));
          const std::int64_t k = static_cast<std::int64_t>(rng() % (limit / divisor));
          const bool negative = std::is_signed_v<T> && (rng() & 1) != 0;
          a[i] = static_cast<T>((negative ? -1 : 1) * (k * divisor + divisor / 2));
          b[i] = static_cast<T>(divisor);
          break;
        }
        case 3: b[i] = 0; break;
        default: break;
      }
    }
  }
}

}  // namespace pixquottest

#endif  // PIXQUOT_TESTS_PIXQUOTTEST_H
