// lutcurve: its tables against values worked out by hand and against the
// formula, its parameter checks in argument order, and a cache that never
// changes a result.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "luttest.h"

namespace {

using luttest::Args;
using luttest::CurveValues;
using luttest::Entries;
using qztest::operator<<;

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// The curve is captured by value, so the formula stays usable after the caller's curve is gone.
luttest::Formula curveFormula(const CurveValues& curve) {
  return [curve](int v) { return luttest::curveEntry(v, curve); };
}

// The hand-worked entries follow outputLow + (outputHigh - outputLow) * pow(t, gamma), where t is
// the clamped index's position between inputLow and inputHigh. The result is cut to a whole
// number, not rounded, and saturates at 0 and 65535. In Window, index 1001 gives t = 0.001 and
// 65.535, so the entry is 65.
struct CurveCase {
  std::string name;
  CurveValues curve;                         // inputLow, inputHigh, outputLow, outputHigh, gamma
  std::vector<std::pair<int, int>> entries;  // index, entry; worked out by hand
};

// Every entry of the first..last range is the given one.
std::vector<std::pair<int, int>> run(int first, int last, int entry) {
  // Both ends are included: run(0, 10, 0) gives eleven pairs.
  std::vector<std::pair<int, int>> entries;
  for (int v = first; v <= last; ++v) entries.emplace_back(v, entry);
  return entries;
}

// Lets a row mix ranges from run with single pairs written out.
std::vector<std::pair<int, int>> join(std::vector<std::vector<std::pair<int, int>>> parts) {
  std::vector<std::pair<int, int>> joined;
  for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

class CurveEntries : public ::testing::TestWithParam<CurveCase> {};

// Each call is the first of a freshly loaded module.
TEST_P(CurveEntries, MatchTheHandWorkedValuesAndTheFormula) {
  const CurveCase& row = GetParam();
  // A module of its own for each row, so no table built for an earlier curve can hide a wrong one.
  // CurveCache below covers the opposite case.
  qz::Module module(qztest::modulePath("lutcurve"));
  Args args;
  args.add(luttest::everyValueImage(1));
  // The five values become input arguments 2 to 6, in the order of CurveValues.
  for (double value : row.curve) args.add(qztest::scalar(value));
  luttest::expectWholeImageTable(luttest::call(module, args), row.entries, curveFormula(row.curve));
}

// Clamping looks at inputLow first. In ReversedInputRange (1000 down to 500), index 999 is below
// 1000 and becomes 1000, so t is 0 and the entry 0; index 1000 is not below it but is above 500,
// becomes 500, and t = -500 / -500 = 1 gives 65535. With equal ends t is 0 / 0, a NaN, and a NaN
// result is stored as 0. Several rows sit on both sides of a step: in GammaTwo, 255 gives 0.99 and
// so 0, while 256 gives just over 1 and so 1.
INSTANTIATE_TEST_SUITE_P(
    Curves, CurveEntries,
    ::testing::Values(
        CurveCase{
            "Identity", {0, 65535, 0, 65535, 1}, {{0, 0}, {1, 1}, {32768, 32768}, {65535, 65535}}},
        CurveCase{"Inverse", {0, 65535, 65535, 0, 1}, {{0, 65535}, {1, 65534}, {65535, 0}}},
        CurveCase{"Window",
                  {1000, 2000, 0, 65535, 1},
                  join({run(0, 1000, 0),
                        {{1001, 65}, {1500, 32767}},
                        run(2000, 2010, 65535),
                        {{65535, 65535}}})},
        CurveCase{"NarrowOutput",
                  {0, 65535, 100, 200, 1},
                  {{0, 100}, {655, 100}, {656, 101}, {65534, 199}, {65535, 200}}},
        CurveCase{"GammaTwo", {0, 65535, 0, 65535, 2}, {{255, 0}, {256, 1}, {32768, 16384}}},
        CurveCase{"GammaHalf", {0, 65535, 0, 65535, 0.5}, {{1, 255}, {256, 4095}, {32768, 46340}}},
        CurveCase{"ReversedInputRange",
                  {1000, 500, 0, 65535, 1},
                  join({run(0, 999, 0), run(1000, 1010, 65535), {{65535, 65535}}})},
        CurveCase{"EqualInputEnds", {1000, 1000, 0, 65535, 1}, {{0, 0}, {1000, 0}, {65535, 0}}},
        CurveCase{"GammaZero", {100, 200, 10, 20, 0}, {{0, 20}, {100, 20}, {150, 20}, {65535, 20}}},
        // pow(+0, -1) is +infinity, which saturates.
        CurveCase{"GammaMinusOne",
                  {100, 200, 10, 20, -1},
                  join({run(0, 100, 65535), {{101, 1010}, {150, 30}, {200, 20}, {65535, 20}}})},
        CurveCase{"OutputAboveRangeSaturates",
                  {0, 65535, 0, 70000, 1},
                  {{61000, 65156}, {61354, 65534}, {61355, 65535}, {65535, 65535}}},
        CurveCase{"OutputBelowZeroSaturates",
                  {0, 65535, -10, 65525, 1},
                  {{0, 0}, {9, 0}, {10, 0}, {11, 1}, {65535, 65525}}},
        CurveCase{"FractionalInputLow",
                  {10.5, 20, 0, 19, 1},
                  join({run(0, 10, 0), {{11, 1}, {12, 3}}, run(20, 25, 19), {{65535, 19}}})},
        CurveCase{"AllMinusOne", {-1, -1, -1, -1, -1}, {{0, 0}, {65535, 0}}},
        // pow(t, NaN) is NaN except at t = 1.
        CurveCase{"GammaNan", {0, 65535, 0, 65535, nan}, {{0, 0}, {65534, 0}, {65535, 65535}}},
        // A NaN inputLow clamps every index to it, and pow(NaN, 0) is 1.
        CurveCase{"InputLowNanGammaZero", {nan, 100, 0, 1000, 0}, {{0, 1000}, {65535, 1000}}},
        CurveCase{"InputLowNan", {nan, 100, 0, 1000, 1}, {{0, 0}, {65535, 0}}},
        CurveCase{"InfiniteInputHigh", {0, inf, 0, 65535, 1}, {{0, 0}, {65535, 0}}}),
    qztest::RowName());

// One parameter argument of a call; the others stay acceptable.
using Maker = std::function<qz::ArrayPtr()>;

// Of class single, or complex double; 1 x 1 or 1 x 3.
qz::ArrayPtr single(const std::vector<qzSize64>& dims) {
  // The element count is taken from dims[1] alone, so this only fits shapes with one row. The same
  // holds for complexDoubles.
  return qztest::arrayOf<float>(qzSINGLE_CLASS, dims, std::vector<float>(dims[1], 1));
}
qz::ArrayPtr complexDoubles(const std::vector<qzSize64>& dims) {
  qz::ArrayPtr array =
      qztest::arrayOf<double>(qzDOUBLE_CLASS, dims, std::vector<double>(dims[1], 1), qzCOMPLEX);
  // A nonzero imaginary part makes the argument complex in value as well as in storage.
  qz::imagOf<double>(array.get())[0] = 1;
  return array;
}

// Describes one call by how it departs from an acceptable one. A planes row uses a 4 x 5 x 3 image
// with 1 x 3 parameters, the others a 4 x 5 image with scalars. An image class other than uint16
// shows that a bad parameter is reported before the image's class is.
struct CheckCase {
  std::string name;
  bool planes;
  // Argument numbers count from 1, as in the messages. Makers are kept instead of arrays, so an
  // array is created only when its case runs.
  std::vector<std::pair<int, Maker>> replaced;  // input argument number, its array
  std::string refusal;                          // empty: accepted
  qzClassID imageClass = qzUINT16_CLASS;
};

// The wording is the same whatever is wrong with the argument: class single, uint16 and complex
// all get it, so only the number tells the cases apart.
std::string scalarRefusal(int argument) {
  return "Input Arg " + std::to_string(argument) + " must be a scalar.";
}
std::string tripleRefusal(int argument) {
  return "Input Arg " + std::to_string(argument) + " must be a 1 x 3 array.";
}

const CurveValues acceptedCurve = {100, 60000, 50, 65000, 1.5};

class CurveChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CurveChecks, JudgeTheParametersInArgumentOrder) {
  const CheckCase& row = GetParam();
  qz::Module module(qztest::modulePath("lutcurve"));
  std::vector<qz::ArrayPtr> inputs;
  const std::vector<qzSize64> dims =
      row.planes ? std::vector<qzSize64>{4, 5, 3} : std::vector<qzSize64>{4, 5};
  inputs.push_back(qz::makeArray(row.imageClass, dims));
  for (double value : acceptedCurve) {
    inputs.push_back(row.planes ? qztest::row({value, value, value}) : qztest::scalar(value));
  }
  // Argument 3 is inputs[2]. Assigning the new array drops the acceptable one that stood there.
  for (const auto& [argument, make] : row.replaced) inputs[argument - 1] = make();
  // Collected only after the replacements, since a pointer taken earlier could refer to an array
  // that has been replaced.
  std::vector<const qzArray*> view;
  for (const qz::ArrayPtr& input : inputs) view.push_back(input.get());

  const qz::CallResult outcome = module.call(view);
  if (!row.refusal.empty()) {
    EXPECT_TRUE(qztest::failedWith(outcome, "", row.refusal));
  } else {
    EXPECT_TRUE(qztest::succeeded(outcome));
  }
}

// Builds the list in two parts: class single at each parameter position in both image shapes, then
// single cases for the other rules. Names have to be unique within the list, because they become
// test names.
std::vector<CheckCase> checkCases() {
  std::vector<CheckCase> cases;
  // Arguments 2 to 6 are the five parameters. Ten cases come from this loop, and each leaves the
  // other four parameters acceptable, so the refusal has to name the replaced one.
  for (int argument = 2; argument <= 6; ++argument) {
    const std::string n = std::to_string(argument);
    cases.push_back({"SingleArg" + n,
                     false,
                     {{argument,
                       [] {
                         return single({1, 1});
                       }}},
                     scalarRefusal(argument)});
    cases.push_back({"TripleSingleArg" + n,
                     true,
                     {{argument,
                       [] {
                         return single({1, 3});
                       }}},
                     tripleRefusal(argument)});
  }
  // Rows that replace two arguments fix the order of the checks: whichever fault comes second in
  // argument order must not be the one reported. The rest mark out the shapes. With planes only 1
  // x 3 passes, so 1 x 1, 1 x 4, 3 x 1 and 2 x 3 are refused, while a two-dimensional image
  // accepts a matrix, an empty array or a column.
  const std::vector<CheckCase> more = {
      {"ComplexArg4",
       false,
       {{4,
         [] {
           return complexDoubles({1, 1});
         }}},
       scalarRefusal(4)},
      {"Uint16Arg6",
       false,
       {{6,
         [] {
           return qztest::arrayOf<std::uint16_t>(qzUINT16_CLASS, {1, 1}, {2});
         }}},
       scalarRefusal(6)},
      {"EarlierArgumentReported",
       false,
       {{3,
         [] {
           return single({1, 1});
         }},
        {5,
         [] {
           return single({1, 1});
         }}},
       scalarRefusal(3)},
      // Each argument passes every check before the next is looked at: a
      // complex argument 2 is reported before a single argument 4.
      {"ComplexArg2BeforeSingleArg4",
       false,
       {{2,
         [] {
           return complexDoubles({1, 1});
         }},
        {4,
         [] {
           return single({1, 1});
         }}},
       scalarRefusal(2)},
      {"TripleComplexArg2BeforeSingleArg4",
       true,
       {{2,
         [] {
           return complexDoubles({1, 3});
         }},
        {4,
         [] {
           return single({1, 3});
         }}},
       tripleRefusal(2)},
      {"TripleTwoRowsArg5",
       true,
       {{5,
         [] {
           // Three columns are not enough: the number of rows is judged too.
           return luttest::doubles({2, 3}, {1, 2, 3, 4, 5, 6});
         }}},
       tripleRefusal(5)},
      // The size of a two-dimensional call's parameter is not looked at.
      {"MatrixArg2",
       false,
       {{2,
         [] {
           return luttest::doubles({2, 2}, {10, 20, 30, 40});
         }}},
       ""},
      {"EmptyArg3",
       false,
       {{3,
         [] {
           // An empty array is accepted and counts as 0, as CurveParameters below shows by its
           // result.
           return luttest::doubles({0, 0}, {});
         }}},
       ""},
      {"ColumnArg6",
       false,
       {{6,
         [] {
           return luttest::doubles({3, 1}, {1, 2, 3});
         }}},
       ""},
      {"DoubleImageComplexArg5",
       false,
       {{5,
         [] {
           return complexDoubles({1, 1});
         }}},
       scalarRefusal(5),
       qzDOUBLE_CLASS},
      {"TripleScalarArg3", true, {{3, [] { return qztest::scalar(1); }}}, tripleRefusal(3)},
      {"TripleTooLongArg3",
       true,
       {{3,
         [] {
           return qztest::row({1, 2, 3, 4});
         }}},
       tripleRefusal(3)},
      {"TripleColumnArg3",
       true,
       {{3,
         [] {
           // The right number of elements in the wrong orientation.
           return luttest::doubles({3, 1}, {1, 2, 3});
         }}},
       tripleRefusal(3)},
      {"TripleComplexArg3",
       true,
       {{3,
         [] {
           return complexDoubles({1, 3});
         }}},
       tripleRefusal(3)},
      {"TripleScalarArg6", true, {{6, [] { return qztest::scalar(1); }}}, tripleRefusal(6)},
      {"TripleEarlierArgumentReported",
       true,
       {{2, [] { return qztest::scalar(1); }}, {6, [] { return qztest::scalar(1); }}},
       tripleRefusal(2)},
      {"TripleDoubleImageBadArg4",
       true,
       {{4,
         [] {
           return single({1, 3});
         }}},
       tripleRefusal(4),
       qzDOUBLE_CLASS},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Arguments, CurveChecks, ::testing::ValuesIn(checkCases()),
                         qztest::RowName());

// A two-dimensional call reads the first element of each parameter argument.
TEST(CurveParameters, FirstElementOfAnyShapeIsTheValue) {
  qz::Module module(qztest::modulePath("lutcurve"));
  Args args;
  // The later elements differ from the first ones, so reading any other element would change the
  // curve. The values read are 1000, 0, 100, 60000 and 0.5. As inputHigh (0) lies below inputLow
  // (1000), this is a reversed range: indices up to 999 give 100 and those from 1000 on give
  // 60000.
  args.add(luttest::everyValueImage(1))
      .add(luttest::doubles({2, 2}, {1000, 1, 2, 3}))
      .add(luttest::doubles({0, 0}, {}))  // empty: 0
      .add(qztest::row({100, 5, 6}))
      .add(luttest::doubles({3, 1}, {60000, 7, 8}))
      .add(qztest::scalar(0.5));
  const qz::CallResult outcome = luttest::call(module, args);
  ASSERT_TRUE(qztest::succeeded(outcome));
  EXPECT_TRUE(
      luttest::sameElements(luttest::resultOf(outcome),
                            luttest::expectedMapping({curveFormula({1000, 0, 100, 60000, 0.5})})));
}

// Worked out by hand: plane 0 unchanged, plane 1 halved, plane 2 all 0.
TEST(CurvePlanes, EachPlaneThroughItsOwnCurve) {
  qz::Module module(qztest::modulePath("lutcurve"));
  const std::vector<std::uint16_t> plane = {0, 3, 32768, 65535};
  std::vector<std::uint16_t> values;
  for (int ch = 0; ch < 3; ++ch) values.insert(values.end(), plane.begin(), plane.end());
  Args args;
  // Each parameter row holds one value per plane, and only outputHigh differs between the planes.
  // In plane 1, 3 * 32767 / 65535 is just under 1.5 and becomes 1, and 32768 becomes 16383.75 and
  // so 16383.
  args.add(qztest::arrayOf<std::uint16_t>(qzUINT16_CLASS, {2, 2, 3}, values))
      .add(qztest::row({0, 0, 0}))
      .add(qztest::row({65535, 65535, 65535}))
      .add(qztest::row({0, 0, 0}))
      .add(qztest::row({65535, 32767, 0}))
      .add(qztest::row({1, 1, 1}));
  const qz::CallResult outcome = luttest::call(module, args);
  ASSERT_TRUE(qztest::succeeded(outcome));
  EXPECT_EQ(luttest::resultOf(outcome),
            (Entries{0, 3, 32768, 65535, 0, 1, 16383, 32767, 0, 0, 0, 0}));
}

// One call of a run: a curve for a two-dimensional image, or one per channel.
struct Step {
  bool planes;
  std::array<CurveValues, 3> curves;
};

// Only curves[0] is read for a two-dimensional call; the copies merely fill the array.
Step flatStep(const CurveValues& curve) { return {false, {curve, curve, curve}}; }
Step planeStep(const CurveValues& c0, const CurveValues& c1, const CurveValues& c2) {
  return {true, {c0, c1, c2}};
}

// Repeated curves, a changed gamma alone, NaN and signed-zero values, and the
// two kinds of call interleaved: every result is what a fresh table would give.
TEST(CurveCache, NeverChangesAResult) {
  const CurveValues identity = {0, 65535, 0, 65535, 1};
  const CurveValues squared = {0, 65535, 0, 65535, 2};
  const CurveValues nanGamma = {0, 65535, 0, 65535, nan};
  // With gamma 0 the NaN does not reach the result: pow(NaN, 0) is 1, so every entry is 65535.
  const CurveValues nanLow = {nan, 65535, 0, 65535, 0};
  const CurveValues zeroLow = {0.0, 1000, 0, 65535, -1};
  // Equal to zeroLow under ==, since only the sign of its zero differs.
  const CurveValues negativeZeroLow = {-0.0, 1000, 0, 65535, -1};
  // In the table store's tests an unbuilt table has a key of all -1, so these values may match a
  // table that was never computed. The curve itself gives 0 everywhere. It is asked for first,
  // before any other curve, and again last, when the tables have held other values.
  const CurveValues unbuilt = {-1, -1, -1, -1, -1};
  // The order matters, as each step is judged against what earlier steps left behind. The same
  // plane step comes before and after a flat one, to show that neither kind of call disturbs the
  // other. After that channel 2 changes alone, then channel 0 alone, then all three.
  const std::vector<Step> steps = {flatStep(unbuilt),
                                   flatStep(identity),
                                   flatStep(identity),
                                   flatStep(squared),
                                   flatStep(nanGamma),
                                   flatStep(nanGamma),
                                   flatStep(squared),
                                   flatStep(nanLow),
                                   flatStep(identity),
                                   flatStep(zeroLow),
                                   flatStep(negativeZeroLow),
                                   flatStep(zeroLow),
                                   planeStep(identity, squared, zeroLow),
                                   flatStep(identity),
                                   planeStep(identity, squared, zeroLow),
                                   planeStep(identity, squared, nanGamma),
                                   planeStep(nanLow, squared, nanGamma),
                                   planeStep(identity, identity, identity),
                                   planeStep(unbuilt, unbuilt, negativeZeroLow),
                                   flatStep(unbuilt)};

  // One module serves the whole run, so tables kept from one call are there for the next. Loading
  // it inside the loop would leave nothing to test.
  qz::Module module(qztest::modulePath("lutcurve"));
  const qz::ArrayPtr flatImage = luttest::everyValueImage(1);
  const qz::ArrayPtr planeImage = luttest::everyValueImage(3);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(::testing::Message() << "call " << i);
    Args parameters;
    // Parameter j is sent either as the flat curve's value or as a row with value j of each
    // channel's curve.
    for (int j = 0; j < 5; ++j) {
      parameters.add(step.planes
                         ? qztest::row({step.curves[0][j], step.curves[1][j], step.curves[2][j]})
                         : qztest::scalar(step.curves[0][j]));
    }
    std::vector<const qzArray*> inputs = parameters.view();
    // The images are shared by all the calls and stay outside Args, so the image's pointer is put
    // in front of the parameters here.
    inputs.insert(inputs.begin(), step.planes ? planeImage.get() : flatImage.get());
    const qz::CallResult outcome = module.call(inputs);
    ASSERT_TRUE(qztest::succeeded(outcome));
    std::vector<luttest::Formula> formulas;
    // The expected mapping is computed anew from the formula at each step, one curve for a flat
    // image and three for planes, so it cannot inherit a stale table.
    for (int ch = 0; ch < (step.planes ? 3 : 1); ++ch)
      formulas.push_back(curveFormula(step.curves[ch]));
    EXPECT_TRUE(
        luttest::sameElements(luttest::resultOf(outcome), luttest::expectedMapping(formulas)));
  }
}

}  // namespace
