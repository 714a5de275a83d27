// Shared by the lookup-table module tests: images that hold every uint16
// value, reference formulas written straight from the rules, and calls that
// keep their argument arrays alive.
#ifndef QZ_TESTS_LUT_LUTTEST_H
#define QZ_TESTS_LUT_LUTTEST_H

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "equality.h"
#include "moduletest.h"
#include "rows.h"

namespace luttest {

using Entries = std::vector<std::uint16_t>;
// A table formula: the entry for index v.
using Formula = std::function<std::uint16_t(int v)>;

constexpr int tableSize = 65536;

// A double limited to an entry: NaN 0, truncated toward zero, then held
// within 0..65535.
inline std::uint16_t saturate(double x) {
  if (std::isnan(x)) return 0;
  const double truncated = std::trunc(x);
  if (truncated <= 0.0) return 0;
  if (truncated >= 65535.0) return 65535;
  return static_cast<std::uint16_t>(truncated);
}

inline std::uint16_t quotientEntry(int v, double factor) {
  const double q = static_cast<double>(v) / factor;
  const double x = q + 0.5;
  return saturate(x);
}

inline std::uint16_t productEntry(int v, double factor) {
  const double q = static_cast<double>(v) * factor;
  const double x = q + 0.5;
  return saturate(x);
}

// inputLow, inputHigh, outputLow, outputHigh, gamma.
using CurveValues = std::array<double, 5>;

inline std::uint16_t curveEntry(int v, const CurveValues& c) {
  const double low = c[0];
  const double high = c[1];
  const double value = static_cast<double>(v);
  double x = value;
  if (!(value >= low)) {
    x = low;
  } else if (value > high) {
    x = high;
  }
  const double t = (x - low) / (high - low);
  const double q = std::pow(t, c[4]);
  const double product = q * (c[3] - c[2]);
  const double y = product + c[2];
  return saturate(y);
}

// Every uint16 value once, shuffled so that a module which mapped element e
// through entry e, instead of through the entry at the element's value, is caught.
inline std::uint16_t shuffled(int i, int plane) {
  const unsigned multiplier = 40503u + 2u * static_cast<unsigned>(plane);  // odd: a permutation
  return static_cast<std::uint16_t>((static_cast<unsigned>(i) * multiplier + 7u * plane) & 0xFFFFu);
}

// 256 x 256, or 256 x 256 x 3 with every plane holding every value.
inline qz::ArrayPtr everyValueImage(int planes, qzComplexity complexity = qzREAL) {
  std::vector<qzSize64> dims{256, 256};
  if (planes > 1) dims.push_back(static_cast<qzSize64>(planes));
  std::vector<std::uint16_t> values(static_cast<std::size_t>(tableSize) * planes);
  for (int plane = 0; plane < planes; ++plane) {
    for (int i = 0; i < tableSize; ++i) values[plane * tableSize + i] = shuffled(i, plane);
  }
  return qztest::arrayOf<std::uint16_t>(qzUINT16_CLASS, dims, values, complexity);
}

// What a module must give for everyValueImage: plane ch through formulas[ch].
inline Entries expectedMapping(const std::vector<Formula>& formulas) {
  Entries expected(static_cast<std::size_t>(tableSize) * formulas.size());
  for (std::size_t plane = 0; plane < formulas.size(); ++plane) {
    for (int i = 0; i < tableSize; ++i) {
      expected[plane * tableSize + i] = formulas[plane](shuffled(i, static_cast<int>(plane)));
    }
  }
  return expected;
}

// The entries of one plane of a result of everyValueImage, by index.
inline Entries tableOf(const Entries& mapped, int plane) {
  Entries table(tableSize);
  for (int i = 0; i < tableSize; ++i) table[shuffled(i, plane)] = mapped[plane * tableSize + i];
  return table;
}

// Results compared element by element, as the whole suite compares them.
inline ::testing::AssertionResult sameElements(const Entries& actual, const Entries& expected) {
  return qztest::sameValues(actual, expected);
}

// A call's arguments, owned for as long as the call needs them.
class Args {
 public:
  Args& add(qz::ArrayPtr array) {
    owned_.push_back(std::move(array));
    return *this;
  }
  std::vector<const qzArray*> view() const {
    std::vector<const qzArray*> pointers;
    for (const qz::ArrayPtr& array : owned_) pointers.push_back(array.get());
    return pointers;
  }

 private:
  std::vector<qz::ArrayPtr> owned_;
};

inline qz::CallResult call(qz::Module& module, const Args& args) {
  return module.call(args.view());
}

// A real double array of the given dimensions and values.
inline qz::ArrayPtr doubles(const std::vector<qzSize64>& dims, const std::vector<double>& values) {
  return qztest::arrayOf<double>(qzDOUBLE_CLASS, dims, values);
}

// The result of a successful call as uint16 elements; empty after a failure.
inline Entries resultOf(const qz::CallResult& outcome) {
  if (!outcome.ok || !outcome.result) return {};
  EXPECT_EQ(qzGetClassID(outcome.result.get()), qzUINT16_CLASS);
  return qztest::valuesOf<std::uint16_t>(outcome.result.get());
}

// Checks a call on everyValueImage(1): it succeeded without a warning, its
// table holds the hand-worked entries (index, entry), and every element went
// through the formula.
inline void expectWholeImageTable(const qz::CallResult& outcome,
                                  const std::vector<std::pair<int, int>>& entries,
                                  const Formula& formula) {
  EXPECT_TRUE(qztest::succeeded(outcome));
  if (!outcome.ok || !outcome.result) return;
  EXPECT_TRUE(outcome.warnings.empty());
  const Entries mapped = resultOf(outcome);
  const Entries table = tableOf(mapped, 0);
  for (const auto& [v, entry] : entries) EXPECT_EQ(table[v], entry) << "entry " << v;
  EXPECT_TRUE(sameElements(mapped, expectedMapping({formula})));
}

}  // namespace luttest

#endif  // QZ_TESTS_LUT_LUTTEST_H
