// The entry frame that lutquot, lutprod and lutcurve share, run against each
// of them: argument count, complex warning, the image's shape and class, the
// result's shape, and the order in which the checks meet a call.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "luttest.h"

namespace {

using luttest::Args;
using qztest::operator<<;

struct ModuleCase {
  std::string name;
  int numInputs;
  // Parameter arguments that pass the checks: for a two-dimensional image,
  // and for an M x N x 3 one.
  std::function<void(Args&)> addScalars;
  std::function<void(Args&)> addTriples;
  // What a single-class input argument 2 draws, in each of the two shapes.
  std::string scalarRefusal;
  std::string tripleRefusal;
  // The table the scalar parameters give.
  luttest::Formula formula;
};

// lutcurve's five parameters, one value each or one per channel.
using CurveRows = std::vector<std::vector<double>>;
void addCurve(Args& args, const CurveRows& rows) {
  for (const std::vector<double>& values : rows) args.add(qztest::row(values));
}

const std::vector<ModuleCase> modules = {
    {"lutquot", 2, [](Args& a) { a.add(qztest::scalar(3)); },
     [](Args& a) {
       a.add(qztest::row({2, 3, 5}));
     },
     "Input Arg 2 must be a row vector.", "Input Arg 2 must be a 1 x 3 array.",
     [](int v) { return luttest::quotientEntry(v, 3); }},
    {"lutprod", 2, [](Args& a) { a.add(qztest::scalar(1.5)); },
     [](Args& a) {
       a.add(qztest::row({2, 3, 5}));
     },
     "Input Arg 2 must be a row vector.", "Input Arg 2 must be a 1 x 3 array.",
     [](int v) { return luttest::productEntry(v, 1.5); }},
    {"lutcurve", 6,
     [](Args& a) {
       addCurve(a, {{1000}, {30000}, {100}, {60000}, {0.5}});
     },
     [](Args& a) {
       addCurve(a, {{1000, 0, 5}, {30000, 65535, 20}, {100, 0, 7}, {60000, 65535, 9}, {0.5, 1, 2}});
     },
     "Input Arg 2 must be a scalar.", "Input Arg 2 must be a 1 x 3 array.",
     [](int v) {
       return luttest::curveEntry(v, {1000, 30000, 100, 60000, 0.5});
     }},
};

// Input argument 2 of class single, in the shape the image calls for.
qz::ArrayPtr singleParameter(bool planes) {
  return planes ? qztest::arrayOf<float>(qzSINGLE_CLASS, {1, 3}, {2, 3, 4})
                : qztest::arrayOf<float>(qzSINGLE_CLASS, {1, 1}, {2});
}

// The image, then either acceptable parameters or a refused input argument 2
// (the arguments after it are never reached).
Args argumentsFor(const ModuleCase& module, qz::ArrayPtr image, bool planes, bool refuseParameter) {
  Args args;
  args.add(std::move(image));
  if (refuseParameter) {
    args.add(singleParameter(planes));
    for (int i = 2; i < module.numInputs; ++i) args.add(qztest::scalar(1));
  } else if (planes) {
    module.addTriples(args);
  } else {
    module.addScalars(args);
  }
  return args;
}

class Frame : public ::testing::TestWithParam<ModuleCase> {
 protected:
  qz::Module module{qztest::modulePath(GetParam().name)};
};

TEST_P(Frame, CountsItsInputArguments) {
  const ModuleCase& m = GetParam();
  EXPECT_TRUE(qztest::failedWith(module.call({}), "", "Too few input arguments."));

  Args tooFew = argumentsFor(m, luttest::everyValueImage(1), false, false);
  std::vector<const qzArray*> inputs = tooFew.view();
  inputs.pop_back();
  EXPECT_TRUE(qztest::failedWith(module.call(inputs), "", "Too few input arguments."));

  Args tooMany = argumentsFor(m, luttest::everyValueImage(1), false, false);
  tooMany.add(qztest::scalar(1));
  EXPECT_TRUE(qztest::failedWith(luttest::call(module, tooMany), "", "Too many input arguments."));
}

// The count of results requested is not looked at: the result is there even
// when none is asked for.
TEST_P(Frame, MapsTheRealPartOfAComplexImageWithAWarning) {
  const ModuleCase& m = GetParam();
  qz::ArrayPtr image = luttest::everyValueImage(1, qzCOMPLEX);
  std::uint16_t* imag = qz::imagOf<std::uint16_t>(image.get());
  for (int i = 0; i < luttest::tableSize; ++i) imag[i] = static_cast<std::uint16_t>(i);
  Args args = argumentsFor(m, std::move(image), false, false);

  const qz::CallResult outcome = module.call(args.view(), 0);
  ASSERT_TRUE(qztest::succeeded(outcome));
  EXPECT_EQ(outcome.warnings, std::vector<std::string>{"Ignoring imaginary part of input."});
  EXPECT_FALSE(qzIsComplex(outcome.result.get()));
  EXPECT_EQ(qz::dimsOf(outcome.result.get()), (std::vector<qzSize64>{256, 256}));
  EXPECT_TRUE(
      luttest::sameElements(luttest::resultOf(outcome), luttest::expectedMapping({m.formula})));

  Args real = argumentsFor(m, luttest::everyValueImage(1), false, false);
  const qz::CallResult plain = luttest::call(module, real);
  ASSERT_TRUE(qztest::succeeded(plain));
  EXPECT_TRUE(plain.warnings.empty());
}

// Anything but a two-dimensional image or one of three planes is refused
// before a parameter is looked at, whatever the image's class.
TEST_P(Frame, RefusesImagesOfOtherShapes) {
  const std::vector<std::vector<qzSize64>> shapes = {
      {2, 2, 2}, {1, 1, 2}, {2, 2, 4}, {4, 4, 1, 2}, {2, 2, 3, 2}, {0, 2, 2}, {1, 1, 1, 1, 5}};
  for (const std::vector<qzSize64>& dims : shapes) {
    for (qzClassID classID : {qzUINT16_CLASS, qzDOUBLE_CLASS, qzUINT8_CLASS}) {
      for (bool refuseParameter : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << qz::className(classID) << " image of " << dims.size()
                     << " dimensions, parameters " << (refuseParameter ? "refused" : "accepted"));
        Args args = argumentsFor(GetParam(), qz::makeArray(classID, dims), dims.size() == 3,
                                 refuseParameter);
        EXPECT_TRUE(qztest::failedWith(luttest::call(module, args), "",
                                       "Input Arg 1 must be a 2-D array or an M x N x 3 array."));
      }
    }
  }
}

// Only uint16 images are mapped; every other class is refused, after the
// parameters have been judged.
TEST_P(Frame, RefusesImagesOfOtherClassesAfterTheParameters) {
  const ModuleCase& m = GetParam();
  for (qzClassID classID :
       {qzDOUBLE_CLASS, qzSINGLE_CLASS, qzLOGICAL_CLASS, qzINT8_CLASS, qzUINT8_CLASS, qzINT16_CLASS,
        qzINT32_CLASS, qzUINT32_CLASS, qzINT64_CLASS, qzUINT64_CLASS, qzCHAR_CLASS}) {
    for (bool planes : {false, true}) {
      SCOPED_TRACE(::testing::Message() << qz::className(classID) << (planes ? " 2x3x3" : " 2x3"));
      const std::vector<qzSize64> dims =
          planes ? std::vector<qzSize64>{2, 3, 3} : std::vector<qzSize64>{2, 3};
      Args accepted = argumentsFor(m, qz::makeArray(classID, dims), planes, false);
      EXPECT_TRUE(qztest::failedWith(luttest::call(module, accepted), "",
                                     "\nUses only uint16 for now!!!\n "));
      Args refused = argumentsFor(m, qz::makeArray(classID, dims), planes, true);
      EXPECT_TRUE(qztest::failedWith(luttest::call(module, refused), "",
                                     planes ? m.tripleRefusal : m.scalarRefusal));
    }
  }
}

TEST_P(Frame, GivesEmptyResultsForEmptyImages) {
  const std::vector<std::vector<qzSize64>> shapes = {{0, 0}, {0, 5}, {7, 0}, {0, 4, 3}};
  for (const std::vector<qzSize64>& dims : shapes) {
    SCOPED_TRACE(::testing::Message()
                 << dims.size() << " dimensions, " << dims[0] << " x " << dims[1]);
    Args args =
        argumentsFor(GetParam(), qz::makeArray(qzUINT16_CLASS, dims), dims.size() == 3, false);
    const qz::CallResult outcome = luttest::call(module, args);
    ASSERT_TRUE(qztest::succeeded(outcome));
    EXPECT_EQ(qzGetClassID(outcome.result.get()), qzUINT16_CLASS);
    EXPECT_EQ(qz::dimsOf(outcome.result.get()), dims);
  }
}

// Plane ch of an M x N x 3 image goes through channel ch's table; the
// boundaries fall where the planes begin, also for small odd sizes.
TEST_P(Frame, MapsEachPlaneThroughItsChannel) {
  const ModuleCase& m = GetParam();
  const std::vector<std::uint16_t> plane = {0, 1, 999, 1000, 4097, 30000, 40000, 60000, 65535};
  std::vector<std::uint16_t> values;
  for (int ch = 0; ch < 3; ++ch) values.insert(values.end(), plane.begin(), plane.end());
  Args args = argumentsFor(m, qztest::arrayOf<std::uint16_t>(qzUINT16_CLASS, {3, 3, 3}, values),
                           true, false);
  const qz::CallResult outcome = luttest::call(module, args);
  ASSERT_TRUE(qztest::succeeded(outcome));
  EXPECT_EQ(qz::dimsOf(outcome.result.get()), (std::vector<qzSize64>{3, 3, 3}));
  const luttest::Entries mapped = luttest::resultOf(outcome);

  // Each plane must match a call on that plane alone with the channel's values.
  for (int ch = 0; ch < 3; ++ch) {
    Args single;
    single.add(qztest::arrayOf<std::uint16_t>(qzUINT16_CLASS, {3, 3}, plane));
    Args triples;
    m.addTriples(triples);
    for (const qzArray* triple : triples.view()) {
      single.add(qztest::scalar(static_cast<const double*>(qzGetData(triple))[ch]));
    }
    const qz::CallResult alone = luttest::call(module, single);
    ASSERT_TRUE(qztest::succeeded(alone));
    const luttest::Entries expected = luttest::resultOf(alone);
    EXPECT_TRUE(luttest::sameElements(
        luttest::Entries(mapped.begin() + 9 * ch, mapped.begin() + 9 * (ch + 1)), expected))
        << "plane " << ch;
  }
}

INSTANTIATE_TEST_SUITE_P(Modules, Frame, ::testing::ValuesIn(modules), qztest::RowName());

}  // namespace
