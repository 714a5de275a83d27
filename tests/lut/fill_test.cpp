// lutquot's and lutprod's table fill in explicit vectors: every copy this
// processor runs, one per compiled target, against the scalar formula bit
// for bit, for factors with ties, saturation, signed zeros, NaN, infinities
// and subnormals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "hwy/highway.h"
#include "lut/lookuptable.h"
#include "lutscale/scalefill.h"
#include "lutscale/scaleformula.h"
#include "rows.h"

namespace {

using lutscale::Operation;

// The scalar formula through the plain fill, as the 32-bit build's baseline
// loop and the tests' reference both take it.
template <Operation operation>
struct Scale {
  using Rebuild = double;
  static std::uint16_t tableEntry(std::int32_t v, double factor) {
    return lutscale::scaleEntry<operation>(v, factor);
  }
};

template <Operation operation>
std::vector<std::uint16_t> plainTable(double factor) {
  std::vector<std::uint16_t> table(lut::tableSize);
  lut::fillInIndexOrder<Scale<operation>>(table.data(), factor);
  return table;
}

// The first index where two tables differ, with both entries.
::testing::AssertionResult sameTable(const std::vector<std::uint16_t>& got,
                                     const std::vector<std::uint16_t>& expected) {
  for (int v = 0; v < lut::tableSize; ++v) {
    if (got[v] != expected[v]) {
      return ::testing::AssertionFailure()
             << "entry " << v << " is " << got[v] << ", the formula gives " << expected[v];
    }
  }
  return ::testing::AssertionSuccess();
}

// Runs every compiled copy the processor runs; returns how many ran.
template <Operation operation>
int checkEveryCopy(double factor) {
  const std::vector<std::uint16_t> expected = plainTable<operation>(factor);
  int ran = 0;
  for (const auto& copy : lutscale::fillCopies<operation>()) {
    if (copy.function == nullptr || !qzsimd::processorRuns(copy.target)) continue;
    SCOPED_TRACE(std::string("target ") + hwy::TargetName(copy.target));
    // A pattern the fill must overwrite in every entry.
    std::vector<std::uint16_t> got(lut::tableSize, 0xA5A5);
    copy.function(got.data(), factor);
    EXPECT_TRUE(sameTable(got, expected));
    ++ran;
  }
  return ran;
}

struct FactorCase {
  std::string name;
  double factor;
};

class ScaleFills : public ::testing::TestWithParam<FactorCase> {};

TEST_P(ScaleFills, EveryCopyTheProcessorRunsGivesTheFormulasTable) {
  const double factor = GetParam().factor;
  {
    SCOPED_TRACE("lutquot");
    EXPECT_GE(checkEveryCopy<Operation::divide>(factor), 1);
  }
  {
    SCOPED_TRACE("lutprod");
    EXPECT_GE(checkEveryCopy<Operation::multiply>(factor), 1);
  }
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Factors, ScaleFills,
    ::testing::Values(FactorCase{"One", 1.0}, FactorCase{"Three", 3.0}, FactorCase{"Two", 2.0},
                      // Ties: odd indices over 2 and times 0.5 are halves.
                      FactorCase{"Half", 0.5}, FactorCase{"Tenths", 0.7},
                      FactorCase{"Third", 1.0 / 3.0},
                      // 147 / 98 is a tie; 147 times the double nearest 1/98 is not.
                      FactorCase{"NinetyEight", 98.0},
                      // The half added to the product 0.49999... rounds up to 1.
                      FactorCase{"JustBelowHalf", std::nextafter(0.5, 0.0)},
                      FactorCase{"Saturating", 1.0 / 65535.0}, FactorCase{"Tiny", 1e-300},
                      FactorCase{"Huge", 1e300}, FactorCase{"Subnormal", 4.9e-324},
                      FactorCase{"Negative", -2.0}, FactorCase{"Zero", 0.0},
                      FactorCase{"NegativeZero", -0.0}, FactorCase{"Nan", nan},
                      FactorCase{"Infinity", inf}, FactorCase{"MinusInfinity", -inf}),
    qztest::RowName());

// The module's fill goes through fillTable, which must give what the best
// copy gives (and so the formula's table) after its first call chose it.
TEST(ScaleFill, TheChosenFillGivesTheFormulasTable) {
  for (double factor : {3.0, 98.0, 0.0}) {
    std::vector<std::uint16_t> got(lut::tableSize, 0xA5A5);
    lutscale::fillTable<Operation::divide>(got.data(), factor);
    EXPECT_TRUE(sameTable(got, plainTable<Operation::divide>(factor))) << "over " << factor;
    lutscale::fillTable<Operation::multiply>(got.data(), factor);
    EXPECT_TRUE(sameTable(got, plainTable<Operation::multiply>(factor))) << "times " << factor;
  }
}

}  // namespace
