// qzrun run as a user runs it: file arguments converted to a class.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "npy.h"
#include "qzrun_fixture.h"
#include "values.h"

namespace {

using qzruntest::contains;
using qzruntest::Outcome;
using qzruntest::QzrunTest;

using qzruntest::operator<<;

// A row's numbers are stored in a .npy file of one class, and qzrun is asked to convert that file
// by a class prefix before the echo module prints it. The printed line shows the resulting class,
// shape and values together, so one text comparison covers all three. A separate test covers
// conversions that are refused, which end with qzrun's usage status and a message.
struct ConversionCase {
  const char* name;
  const char* descr;
  std::vector<double> values;  // stored as descr says
  const char* prefix;
  std::string out;
};

// The parameter interface is added to the existing fixture, because TestWithParam brings its own
// test base class and could not be combined with QzrunTest.
class QzrunConversionTest : public QzrunTest,
                            public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(QzrunConversionTest, ConvertsByTheHostRules) {
  const ConversionCase& row = GetParam();
  const std::string descr = row.descr;
  std::string data;
  // Rows keep their numbers as double whatever the file's class. A descr other than these three
  // would leave data empty, so a new one needs its own branch here.
  if (descr == "<f8") data = qzruntest::bytesOf<double>(row.values);
  // Narrowing to float is part of the case: 0.1 stored as single is 0.10000000149011612 when
  // widened again, which is what SingleToDouble expects.
  if (descr == "<f4") {
    data = qzruntest::bytesOf<float>(std::vector<float>(row.values.begin(), row.values.end()));
  }
  if (descr == "<i4") {
    data = qzruntest::bytesOf<std::int32_t>(
        std::vector<std::int32_t>(row.values.begin(), row.values.end()));
  }
  // A one-dimensional file of n elements is read as a row, hence the 1xn in the expected lines.
  const std::string shape = std::to_string(row.values.size());
  write("in.npy", qzruntest::npyFile("{'descr': '" + descr +
                                         "', 'fortran_order': False, 'shape': (" + shape + ",), }",
                                     data));
  const Outcome outcome = run({"{echo}", std::string(row.prefix) + "in.npy"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, row.out);
}

// Halves round away from zero and the result is then held to the class's range: 2.5 gives 3, and
// -128.5 rounds to -129 and becomes -128 in int8. Two values catch rounding done by adding 0.5 and
// truncating: 0.49999999999999994 would give 1 instead of 0, and 4503599627370497, where doubles
// are one apart, would become 4503599627370498. 2147483520 is the largest single below the int32
// limit, so it must pass unchanged while 3e9 saturates.
INSTANTIATE_TEST_SUITE_P(
    Qzrun, QzrunConversionTest,
    ::testing::Values(
        ConversionCase{"TiesAwayFromZeroAndSaturated",
                       "<f8",
                       {-0.5, 0.5, 1.5, 2.5, 254.5, 255.5, -1e9, 1e9, 0.49999999999999994},
                       "uint8:",
                       "uint8 1x9: 0 1 2 3 255 255 0 255 0\n"},
        ConversionCase{"NanToZeroInfinitiesSaturate",
                       "<f8",
                       {NAN, INFINITY, -INFINITY, -2.5, -128.5},
                       "int8:",
                       "int8 1x5: 0 127 -128 -3 -128\n"},
        ConversionCase{"IntegersSaturate",
                       "<i4",
                       {-70000, -32769, 32767, 70000},
                       "int16:",
                       "int16 1x4: -32768 -32768 32767 32767\n"},
        ConversionCase{
            "IntegersToUnsigned", "<i4", {-1, 65536, 7}, "uint16:", "uint16 1x3: 0 65535 7\n"},
        ConversionCase{
            "SingleRoundsToNearest", "<f8", {0.1, 1e300}, "single:", "single 1x2: 0.1 inf\n"},
        ConversionCase{
            "SingleToDouble", "<f4", {0.1}, "double:", "double 1x1: 0.10000000149011612\n"},
        ConversionCase{
            "ToLogical", "<f8", {0, -0.0, 2, -0.5}, "logical:", "logical 1x4: 0 0 1 1\n"},
        ConversionCase{"SameClassUnchanged", "<f8", {1.25}, "double:", "double 1x1: 1.25\n"},
        ConversionCase{"Uint32Ends",
                       "<f8",
                       {4294967294.5, 4294967295.4, 4294967295.5, -0.4},
                       "uint32:",
                       "uint32 1x4: 4294967295 4294967295 4294967295 0\n"},
        ConversionCase{"Int32EndsFromSingle",
                       "<f4",
                       {3e9, -3e9, 2147483520, -2147483648},
                       "int32:",
                       "int32 1x4: 2147483647 -2147483648 2147483520 -2147483648\n"},
        ConversionCase{"Uint32FromSingle",
                       "<f4",
                       {4294967040, 5e9},
                       "uint32:",
                       "uint32 1x2: 4294967040 4294967295\n"},
        ConversionCase{"Int64Ends",
                       "<f8",
                       {9.3e18, -9.3e18, -0.5, 4503599627370497},
                       "int64:",
                       "int64 1x4: 9223372036854775807 -9223372036854775808 -1 4503599627370497\n"},
        ConversionCase{"Uint64FromNegative", "<i4", {-3, 5}, "uint64:", "uint64 1x2: 0 5\n"}),
    qzruntest::RowName());

TEST_F(QzrunTest, ConversionRefusesWhatItCannotConvert) {
  write("nan.npy", qzruntest::npyFile("{'descr': '<f8', 'fortran_order': False, 'shape': (1,), }",
                                      qzruntest::bytesOf<double>({NAN})));
  // NaN becomes 0 in the integer classes but has no logical value, so it is refused; the message
  // names both the argument's position and the file.
  const Outcome logical = run({"{echo}", "logical:nan.npy"});
  EXPECT_EQ(logical.status, 2);
  EXPECT_TRUE(
      contains(logical.err, "argument 1, file 'nan.npy': NaN cannot be converted to logical"))
      << logical.err;
  // Here the pair of classes is refused, whatever the element's value, and again with status 2
  // instead of the module's 1.
  const Outcome character = run({"{echo}", "char:nan.npy"});
  EXPECT_EQ(character.status, 2);
  EXPECT_TRUE(contains(character.err, "cannot convert double to char")) << character.err;
}

}  // namespace
