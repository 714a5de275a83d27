// lutquot and lutprod: their tables against values worked out by hand and
// against the formula, their factor checks, and a cache that never changes a
// result.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "luttest.h"

namespace {

using luttest::Args;
using luttest::Entries;
using qztest::operator<<;

// Runs two loaded modules, lutquot and lutprod, on uint16 images and compares each output with
// entries computed here: v divided or multiplied by a factor, plus 0.5, truncated and held within
// 0..65535. Most cases build an image of every uint16 value, add a factor array, call the module
// and compare all elements with a formula; hand-worked numbers back up that formula. One parameter
// table covers factor values, another the shapes and classes of the factor argument. The last test
// keeps one module loaded through a run of calls, so there the order of the calls is part of the
// test.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Any name other than "lutquot" gets the product formula, so a third module would need its own
// branch. The factor is captured by value, which lets the returned function outlive the caller's
// loop variable.
luttest::Formula scaleFormula(const std::string& module, double factor) {
  if (module == "lutquot") return [factor](int v) { return luttest::quotientEntry(v, factor); };
  return [factor](int v) { return luttest::productEntry(v, factor); };
}

// One factor with a few entries of the table it must give. The entries are spot checks at chosen
// indices; the rest of the table is covered by the formula.
struct EntryCase {
  std::string name;
  std::string module;
  double factor;
  std::vector<std::pair<int, int>> entries;  // index, entry; worked out by hand
};

class ScaleEntries : public ::testing::TestWithParam<EntryCase> {};

// Each call is the first of a freshly loaded module.
TEST_P(ScaleEntries, MatchTheHandWorkedValuesAndTheFormula) {
  // The module is a local of the test body, so no table from an earlier row can be reused here.
  const EntryCase& row = GetParam();
  qz::Module module(qztest::modulePath(row.module));
  // Args owns both arrays and hands the call raw pointers, so it has to stay in scope until the
  // call returns.
  Args args;
  args.add(luttest::everyValueImage(1)).add(qztest::scalar(row.factor));
  // The image is shuffled, so the helper first puts the output back in index order to look up the
  // hand-worked entries, then compares every element with the formula. The hand-worked entries
  // would expose a mistake in the formula itself.
  luttest::expectWholeImageTable(luttest::call(module, args), row.entries,
                                 scaleFormula(row.module, row.factor));
}

// The largest double below one half: the half added to it rounds up to 1.
const double justBelowHalf = std::nextafter(0.5, 0.0);

INSTANTIATE_TEST_SUITE_P(
    Factors, ScaleEntries,
    ::testing::Values(
        EntryCase{"QuotOne", "lutquot", 1, {{0, 0}, {1, 1}, {32768, 32768}, {65535, 65535}}},
        EntryCase{"ProdOne", "lutprod", 1, {{0, 0}, {1, 1}, {32768, 32768}, {65535, 65535}}},
        EntryCase{
            "QuotTwoHalvesUp", "lutquot", 2, {{1, 1}, {2, 1}, {3, 2}, {5, 3}, {65535, 32768}}},
        EntryCase{
            "ProdHalfHalvesUp", "lutprod", 0.5, {{1, 1}, {2, 1}, {3, 2}, {5, 3}, {65535, 32768}}},
        EntryCase{"QuotThree", "lutquot", 3, {{1, 0}, {2, 1}, {32768, 10923}, {65535, 21845}}},
        // 147 / 98 is 1.5 exactly and rounds up to 2; 147 times the double
        // nearest 1/98 is just below 1.5, so a reciprocal would give 1.
        EntryCase{"QuotNinetyEightIsNoReciprocal",
                  "lutquot",
                  98,
                  {{49, 1}, {147, 2}, {245, 3}, {65535, 669}}},
        EntryCase{
            "ProdTwoSaturates", "lutprod", 2, {{32767, 65534}, {32768, 65535}, {65535, 65535}}},
        EntryCase{"ProdMillion", "lutprod", 1e6, {{0, 0}, {1, 65535}, {65535, 65535}}},
        EntryCase{"QuotZero", "lutquot", 0.0, {{0, 0}, {1, 65535}, {65535, 65535}}},
        EntryCase{"QuotNegativeZero", "lutquot", -0.0, {{0, 0}, {1, 0}, {65535, 0}}},
        EntryCase{"QuotNegative", "lutquot", -2, {{0, 0}, {1, 0}, {65535, 0}}},
        EntryCase{"ProdZero", "lutprod", 0.0, {{0, 0}, {1, 0}, {65535, 0}}},
        EntryCase{"ProdNegative", "lutprod", -0.25, {{0, 0}, {1, 0}, {65535, 0}}},
        EntryCase{"QuotInfinity", "lutquot", inf, {{0, 0}, {1, 0}, {65535, 0}}},
        EntryCase{"ProdInfinity", "lutprod", inf, {{0, 0}, {1, 65535}, {65535, 65535}}},
        EntryCase{"QuotMinusInfinity", "lutquot", -inf, {{0, 0}, {65535, 0}}},
        EntryCase{"ProdMinusInfinity", "lutprod", -inf, {{0, 0}, {65535, 0}}},
        EntryCase{"QuotNan", "lutquot", nan, {{0, 0}, {1, 0}, {65535, 0}}},
        EntryCase{"ProdNan", "lutprod", nan, {{0, 0}, {1, 0}, {65535, 0}}},
        EntryCase{"QuotMinusOne", "lutquot", -1, {{0, 0}, {1, 0}, {65535, 0}}},
        EntryCase{"ProdSumRoundsUp", "lutprod", justBelowHalf, {{0, 0}, {1, 1}, {3, 1}}},
        EntryCase{"QuotSubnormal", "lutquot", 4.9e-324, {{0, 0}, {1, 65535}}}),
    qztest::RowName());

// One factor argument with either the refusal it must meet or the factors it must act as. A
// refused case leaves factors empty, since no result is compared.
struct FactorCase {
  std::string name;
  std::vector<qzSize64> imageDims;
  // A function rather than a finished array: each test calls it to make its own argument and moves
  // that into Args, so the cases can be combined with both modules.
  std::function<qz::ArrayPtr()> factor;
  std::string refusal;          // empty: accepted
  std::vector<double> factors;  // when accepted: one per channel, or one
};

// Builds a one-row complex double array with the given real parts. Its shape is acceptable for a
// matching image, so a refusal has to come from the complexity.
qz::ArrayPtr complexRow(const std::vector<double>& values) {
  qz::ArrayPtr array =
      qztest::arrayOf<double>(qzDOUBLE_CLASS, {1, values.size()}, values, qzCOMPLEX);
  // The imaginary parts are set to a nonzero value, so the array can't be taken for real numbers
  // stored as complex.
  for (std::size_t i = 0; i < values.size(); ++i) qz::imagOf<double>(array.get())[i] = 1;
  return array;
}

// Both modules must use these same texts. Which one applies depends on the image: this one for two
// dimensions, the next for three planes. A wrong class or a complex factor gets the same text as a
// wrong shape.
const std::string rowRefusal = "Input Arg 2 must be a row vector.";
const std::string tripleRefusal = "Input Arg 2 must be a 1 x 3 array.";
// Of these dimensions the test reads only how many there are: two select the one-plane image,
// three the image of three planes.
const std::vector<qzSize64> flat = {256, 256};
const std::vector<qzSize64> planes = {256, 256, 3};

// The parameter pairs a module name with a case, so each case runs against both modules.
class FactorChecks : public ::testing::TestWithParam<std::tuple<std::string, FactorCase>> {};

TEST_P(FactorChecks, AcceptOrRefuseTheFactorArgument) {
  const auto& [moduleName, row] = GetParam();
  qz::Module module(qztest::modulePath(moduleName));
  Args args;
  // The image is valid in every case, which leaves the factor as the only reason for a refusal.
  args.add(luttest::everyValueImage(static_cast<int>(row.imageDims.size() == 3 ? 3 : 1)))
      .add(row.factor());
  const qz::CallResult outcome = luttest::call(module, args);
  // A refused call has no output to compare, so the test ends after checking the message.
  if (!row.refusal.empty()) {
    EXPECT_TRUE(qztest::failedWith(outcome, "", row.refusal));
    return;
  }
  // Stops here on failure, because resultOf would return an empty vector and the comparison below
  // would only add noise.
  ASSERT_TRUE(qztest::succeeded(outcome));
  std::vector<luttest::Formula> formulas;
  // expectedMapping makes one plane of 65536 entries per formula, so an accepted case must list
  // one factor for a flat image and three for planes, however many values the argument holds.
  for (double factor : row.factors) formulas.push_back(scaleFormula(moduleName, factor));
  EXPECT_TRUE(
      luttest::sameElements(luttest::resultOf(outcome), luttest::expectedMapping(formulas)));
}

// EmptyRowIsZero expects the table of factor 0.0: lutprod gives 0 throughout, lutquot gives 0 at
// index 0 and 65535 elsewhere. The name function joins module and case, because test names within
// a suite must be unique.
INSTANTIATE_TEST_SUITE_P(
    Arguments, FactorChecks,
    ::testing::
        Combine(
            ::testing::Values("lutquot", "lutprod"),
            ::testing::Values(
                FactorCase{"Scalar", flat, [] { return qztest::scalar(2.5); }, "", {2.5}},
                // Only the row count of a two-dimensional call's factor is looked at.
                FactorCase{"RowTakesFirst",
                           flat,
                           [] {
                             // Three values for a one-plane image: the result must be that of
                             // factor 4 alone, with 5 and 6 ignored.
                             return qztest::row({4, 5, 6});
                           },
                           "",
                           {4}},
                FactorCase{"EmptyRowIsZero", flat, [] { return qztest::row({}); }, "", {0.0}},
                FactorCase{"Column",
                           flat,
                           [] {
                             // The same values as RowTakesFirst, but in three rows, which is what
                             // gets it refused.
                             return luttest::doubles({3, 1}, {4, 5, 6});
                           },
                           rowRefusal,
                           {}},
                FactorCase{"TwoRows",
                           flat,
                           [] {
                             return luttest::doubles({2, 2}, {4, 5, 6, 7});
                           },
                           rowRefusal,
                           {}},
                FactorCase{"Empty",
                           flat,
                           [] {
                             // Zero rows is not one row, so this is refused although the empty row
                             // above is accepted.
                             return luttest::doubles({0, 0}, {});
                           },
                           rowRefusal,
                           {}},
                FactorCase{"Single",
                           flat,
                           [] {
                             // One row and a usable value, so only the class, single instead of
                             // double, can cause the refusal.
                             return qztest::arrayOf<float>(qzSINGLE_CLASS, {1, 1}, {2});
                           },
                           rowRefusal,
                           {}},
                FactorCase{"Uint16",
                           flat,
                           [] {
                             // Sharing the image's own class does not help: the factor still has
                             // to be double.
                             return qztest::arrayOf<std::uint16_t>(qzUINT16_CLASS, {1, 1}, {2});
                           },
                           rowRefusal,
                           {}},
                FactorCase{"Complex", flat, [] { return complexRow({2}); }, rowRefusal, {}},
                FactorCase{
                    "Triple",
                    planes,
                    [] {
                      return qztest::row({1, 2, 4});
                    },
                    "",
                    {1, 2, 4}},
                FactorCase{"TripleNanZeroInfinity",
                           planes,
                           [] { return qztest::row({-0.0, nan, inf}); },
                           "",
                           {-0.0, nan, inf}},
                FactorCase{
                    "TripleScalar", planes, [] { return qztest::scalar(2); }, tripleRefusal, {}},
                FactorCase{"TripleTooLong",
                           planes,
                           [] { return qztest::row({1, 2, 3, 4}); },
                           tripleRefusal,
                           {}},
                FactorCase{"TripleTooShort",
                           planes,
                           [] { return qztest::row({1, 2}); },
                           tripleRefusal,
                           {}},
                FactorCase{"TripleColumn",
                           planes,
                           [] { return luttest::doubles({3, 1}, {1, 2, 3}); },
                           tripleRefusal,
                           {}},
                FactorCase{"TripleSingle",
                           planes,
                           [] { return qztest::arrayOf<float>(qzSINGLE_CLASS, {1, 3}, {1, 2, 3}); },
                           tripleRefusal,
                           {}},
                FactorCase{"TripleComplex",
                           planes,
                           [] { return complexRow({1, 2, 3}); },
                           tripleRefusal,
                           {}},
                // Three columns are not enough: the factor must be one row.
                FactorCase{"TripleTwoRows",
                           planes,
                           [] { return luttest::doubles({2, 3}, {1, 2, 3, 4, 5, 6}); },
                           tripleRefusal,
                           {}},
                FactorCase{"TripleThreeRows",
                           planes,
                           [] { return luttest::doubles({3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}); },
                           tripleRefusal,
                           {}})),
    [](const auto& row) { return std::get<0>(row.param) + "_" + std::get<1>(row.param).name; });

// Worked out by hand: plane 0 by 1, plane 1 by 2, plane 2 by 4.
TEST(ScalePlanes, EachPlaneByItsOwnFactor) {
  // Small enough to work out in full. 1 and 3 test rounding: for lutquot by 4, 1 gives 0.75 and so
  // 0, 3 gives 1.25 and so 1. 16384 tests the upper limit: times 4 it is 65536, held at 65535.
  const std::vector<std::uint16_t> plane = {0, 1, 3, 16384, 65535};
  std::vector<std::uint16_t> values;
  // All three planes hold the same values, one plane after another, so any difference between them
  // in the output comes from the factors.
  for (int ch = 0; ch < 3; ++ch) values.insert(values.end(), plane.begin(), plane.end());
  // Each list is three runs of five entries, one run per plane, in the order of the image's
  // elements.
  const std::vector<std::pair<std::string, std::vector<int>>> expected = {
      {"lutprod", {0, 1, 3, 16384, 65535, 0, 2, 6, 32768, 65535, 0, 4, 12, 65535, 65535}},
      {"lutquot", {0, 1, 3, 16384, 65535, 0, 1, 2, 8192, 32768, 0, 0, 1, 4096, 16384}},
  };
  for (const auto& [name, entries] : expected) {
    qz::Module module(qztest::modulePath(name));
    Args args;
    args.add(qztest::arrayOf<std::uint16_t>(qzUINT16_CLASS, {1, 5, 3}, values))
        .add(qztest::row({1, 2, 4}));
    const qz::CallResult outcome = luttest::call(module, args);
    ASSERT_TRUE(qztest::succeeded(outcome));
    EXPECT_EQ(luttest::resultOf(outcome), Entries(entries.begin(), entries.end())) << name;
  }
}

// One call of a run against the same module: a factor for a two-dimensional
// image, or three for an image of three planes.
struct Step {
  // Selects both the image and how many of the factors are used.
  bool planes;
  std::array<double, 3> factors;
};

// The two zeros only fill the array; a flat step reads the first factor alone.
Step flatStep(double factor) { return {false, {factor, 0, 0}}; }
Step planeStep(double d0, double d1, double d2) { return {true, {d0, d1, d2}}; }

class ScaleCache : public ::testing::TestWithParam<std::string> {};

// Repeated, changed, NaN and signed-zero factors, and the two kinds of call
// interleaved: every result is what a fresh table would give.
TEST_P(ScaleCache, NeverChangesAResult) {
  const std::string& name = GetParam();
  // A NaN with another tag and the sign flipped, so its bits can differ from those of nan. Both
  // must give a table of zeros.
  const double otherNan = -std::nan("3");
  // The order matters, since each step meets whatever the previous ones left in the module. 0.0
  // next to -0.0 catches a cache that compares factors with ==: they are equal, yet lutquot gives
  // 65535 for index 1 with the first and 0 with the second. Returning to 3 after two NaNs shows
  // that a NaN table does not stick. The plane steps change a single factor at a time, and the
  // flat 2 between two equal triples checks that one kind of call does not disturb the other.
  const std::vector<Step> steps = {flatStep(2),
                                   flatStep(2),
                                   flatStep(3),
                                   flatStep(nan),
                                   flatStep(otherNan),
                                   flatStep(3),
                                   flatStep(0.0),
                                   flatStep(-0.0),
                                   flatStep(-0.0),
                                   flatStep(0.0),
                                   flatStep(-1),
                                   flatStep(inf),
                                   flatStep(-inf),
                                   planeStep(2, 3, 4),
                                   flatStep(2),
                                   planeStep(2, 3, 4),
                                   planeStep(2, 3, 5),
                                   planeStep(nan, 3, 5),
                                   planeStep(2, 3, 5),
                                   planeStep(0.0, -0.0, 0.0),
                                   planeStep(-0.0, -0.0, 0.0),
                                   planeStep(-1, -1, -1),
                                   flatStep(-0.0),
                                   planeStep(2, 3, 4)};

  // Loaded once, outside the loop: a fresh module for each step would leave no earlier table to
  // reuse, and the test would prove nothing about a cache.
  qz::Module module(qztest::modulePath(name));
  // Both images are built once and shared by the steps. The calls get raw pointers to them, so
  // they must outlive the loop.
  const qz::ArrayPtr flatImage = luttest::everyValueImage(1);
  const qz::ArrayPtr planeImage = luttest::everyValueImage(3);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(::testing::Message() << "call " << i);
    const qz::ArrayPtr factor =
        step.planes ? qztest::row({step.factors[0], step.factors[1], step.factors[2]})
                    : qztest::scalar(step.factors[0]);
    // Called with plain pointers rather than Args, which would take over the shared images; factor
    // is owned by this pass of the loop.
    const qz::CallResult outcome = qztest::callModule(
        module, {step.planes ? planeImage.get() : flatImage.get(), factor.get()});
    // Ends the whole run, as later steps rely on the state that this call should have left.
    ASSERT_TRUE(qztest::succeeded(outcome));
    std::vector<luttest::Formula> formulas;
    // One formula per plane of the image in use, computed anew from this step's factors, so the
    // expected values don't depend on earlier steps.
    for (int ch = 0; ch < (step.planes ? 3 : 1); ++ch) {
      formulas.push_back(scaleFormula(name, step.factors[ch]));
    }
    EXPECT_TRUE(
        luttest::sameElements(luttest::resultOf(outcome), luttest::expectedMapping(formulas)));
  }
}

INSTANTIATE_TEST_SUITE_P(Modules, ScaleCache, ::testing::Values("lutquot", "lutprod"),
                         [](const auto& row) { return row.param; });

}  // namespace
