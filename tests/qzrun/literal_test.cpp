// Literal input arguments: what each form makes, and what is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "literal.h"
#include "usage_error.h"
#include "values.h"

namespace {

using qzruntest::operator<<;
using qzruntest::sameValues;
using qzruntest::valuesOf;

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// One accepted literal and the array it must make. Expected values are doubles whatever the class,
// which is exact for these rows because their integers stay far below 2^53; larger 64-bit integers
// are tested separately, without a double in between.
struct GoodLiteral {
  const char* name;
  const char* text;
  qzClassID classID;
  std::vector<qzSize64> dims;
  std::vector<double> values;  // column-major
};

class QzrunGoodLiteralTest : public ::testing::TestWithParam<GoodLiteral> {};

TEST_P(QzrunGoodLiteralTest, MakesTheArray) {
  const GoodLiteral& row = GetParam();
  const qz::ArrayPtr array = qzrun::parseLiteral(row.text);
  EXPECT_EQ(qzGetClassID(array.get()), row.classID);
  EXPECT_FALSE(qzIsComplex(array.get()));
  // The shape is checked apart from the values because the values alone cannot tell a row from a
  // column: [1 2 3] and [1;2;3] both store 1, 2, 3.
  EXPECT_EQ(qz::dimsOf(array.get()), row.dims);
  // Plain == on the vectors would not do here: NaN is unequal to itself, so the NaN rows would
  // fail, and -0 equals 0, so a lost sign would pass.
  EXPECT_TRUE(sameValues(valuesOf(array.get()), row.values));
}

// 1 + 2^-23 lies just above the midpoint 1 + 2^-24 in this literal. Parsed
// as float it rounds up; parsed as double first it becomes the midpoint
// itself, which then rounds to even, down to 1.
const double justAboveMidpoint = 1.0 + std::ldexp(1.0, -23);

// Literals are written row by row but stored column by column, so [1,2,3;4,5,6] gives 1, 4, 2, 5,
// 3, 6. An empty matrix is 0 by 0 and keeps the class asked for. Integer classes go by the value,
// not the spelling: 1e3 and -2.0 are integers, and -0 is a plain 0 for uint8. SingleNearest
// expects 0.1f widened to double, which differs from the double 0.1.
INSTANTIATE_TEST_SUITE_P(
    Qzrun, QzrunGoodLiteralTest,
    ::testing::Values(
        GoodLiteral{"Integer", "2", qzDOUBLE_CLASS, {1, 1}, {2}},
        GoodLiteral{"Negative", "-0.5", qzDOUBLE_CLASS, {1, 1}, {-0.5}},
        GoodLiteral{"Exponent", "1e6", qzDOUBLE_CLASS, {1, 1}, {1e6}},
        GoodLiteral{"Plus", "+3", qzDOUBLE_CLASS, {1, 1}, {3}},
        GoodLiteral{"NaN", "nan", qzDOUBLE_CLASS, {1, 1}, {nan}},
        GoodLiteral{"Inf", "inf", qzDOUBLE_CLASS, {1, 1}, {inf}},
        GoodLiteral{"MinusInf", "-inf", qzDOUBLE_CLASS, {1, 1}, {-inf}},
        GoodLiteral{"MinusZero", "-0", qzDOUBLE_CLASS, {1, 1}, {-0.0}},
        GoodLiteral{"ShortestDouble", "0.1", qzDOUBLE_CLASS, {1, 1}, {0.1}},
        GoodLiteral{"Row", "[1 2 3]", qzDOUBLE_CLASS, {1, 3}, {1, 2, 3}},
        GoodLiteral{"Column", "[1;2;3]", qzDOUBLE_CLASS, {3, 1}, {1, 2, 3}},
        GoodLiteral{"Matrix", "[1 2; 3 4]", qzDOUBLE_CLASS, {2, 2}, {1, 3, 2, 4}},
        GoodLiteral{"Commas", "[1,2,3;4,5,6]", qzDOUBLE_CLASS, {2, 3}, {1, 4, 2, 5, 3, 6}},
        GoodLiteral{"SpacedCommas", "[ 1 , -2 ;\t3 ,4 ]", qzDOUBLE_CLASS, {2, 2}, {1, 3, -2, 4}},
        GoodLiteral{"SpecialsInMatrix", "[nan -0 -inf]", qzDOUBLE_CLASS, {1, 3}, {nan, -0.0, -inf}},
        GoodLiteral{"Empty", "[]", qzDOUBLE_CLASS, {0, 0}, {}},
        GoodLiteral{"EmptyBlank", "[ ]", qzDOUBLE_CLASS, {0, 0}, {}},
        GoodLiteral{"EmptyOfClass", "uint8:[]", qzUINT8_CLASS, {0, 0}, {}},
        GoodLiteral{"Uint16Row", "uint16:[1 2 3]", qzUINT16_CLASS, {1, 3}, {1, 2, 3}},
        GoodLiteral{"Uint16Max", "uint16:65535", qzUINT16_CLASS, {1, 1}, {65535}},
        GoodLiteral{"Single", "single:0.5", qzSINGLE_CLASS, {1, 1}, {0.5}},
        GoodLiteral{
            "SingleNearest", "single:0.1", qzSINGLE_CLASS, {1, 1}, {static_cast<double>(0.1f)}},
        GoodLiteral{"SingleRoundedOnce",
                    "single:1.000000059604644775390625001",
                    qzSINGLE_CLASS,
                    {1, 1},
                    {justAboveMidpoint}},
        GoodLiteral{
            "SingleSpecials", "single:[nan -inf -0]", qzSINGLE_CLASS, {1, 3}, {nan, -inf, -0.0}},
        GoodLiteral{"Logical", "logical:[1 0]", qzLOGICAL_CLASS, {1, 2}, {1, 0}},
        GoodLiteral{"Int8", "int8:-5", qzINT8_CLASS, {1, 1}, {-5}},
        GoodLiteral{"Int8Range", "int8:[-128 127]", qzINT8_CLASS, {1, 2}, {-128, 127}},
        GoodLiteral{"IntegralExponent", "int16:[1e3 -2.0]", qzINT16_CLASS, {1, 2}, {1000, -2}},
        GoodLiteral{"UnsignedMinusZero", "uint8:-0", qzUINT8_CLASS, {1, 1}, {0}},
        GoodLiteral{"Uint32Max", "uint32:4294967295", qzUINT32_CLASS, {1, 1}, {4294967295.0}},
        GoodLiteral{"Int32Min", "int32:-2147483648", qzINT32_CLASS, {1, 1}, {-2147483648.0}},
        GoodLiteral{"Char", "char:[72 105]", qzCHAR_CLASS, {1, 2}, {72, 105}},
        GoodLiteral{"DoublePrefix", "double:[1;2]", qzDOUBLE_CLASS, {2, 1}, {1, 2}}),
    qzruntest::RowName());

// 64-bit integers beyond 2^53 are not exact in double; they must not pass
// through it.
TEST(QzrunLiteralTest, SixtyFourBitIntegersAreExact) {
  // The first magnitude, 2^63, is one more than int64 can hold as a positive number, so reading
  // the digits and negating afterwards would overflow. The second is 2^53 + 1, which a double
  // would round to 9007199254740992.
  const qz::ArrayPtr low = qzrun::parseLiteral("int64:[-9223372036854775808 9007199254740993]");
  // The elements are read as int64 because valuesOf gives doubles, which would hide the very
  // rounding this test looks for.
  EXPECT_EQ(qz::dataOf<std::int64_t>(low.get())[0], std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(qz::dataOf<std::int64_t>(low.get())[1], std::int64_t{9007199254740993});
  // As a double this would round up to 2^63, just outside the class.
  const qz::ArrayPtr high = qzrun::parseLiteral("int64:9223372036854775807");
  EXPECT_EQ(qz::dataOf<std::int64_t>(high.get())[0], std::numeric_limits<std::int64_t>::max());
  // 2^64 - 1 does not fit int64 either, so it needs an unsigned 64-bit path of its own.
  const qz::ArrayPtr unsignedMax = qzrun::parseLiteral("uint64:18446744073709551615");
  EXPECT_EQ(qz::dataOf<std::uint64_t>(unsignedMax.get())[0],
            std::numeric_limits<std::uint64_t>::max());
}

struct BadLiteral {
  const char* name;
  const char* text;
  const char* complaint;  // part of the message
};

class QzrunBadLiteralTest : public ::testing::TestWithParam<BadLiteral> {};

// Just a UsageError counts as a refusal: another exception type is not caught here and fails the
// test.
TEST_P(QzrunBadLiteralTest, IsAUsageError) {
  const BadLiteral& row = GetParam();
  try {
    qzrun::parseLiteral(row.text);
    // Reached only when parseLiteral returns, so a literal wrongly accepted cannot pass unnoticed.
    ADD_FAILURE() << "'" << row.text << "' was accepted";
  } catch (const qzrun::UsageError& error) {
    // Matching a part leaves the rest of the wording free to change, but still shows that the
    // literal was refused for the expected reason and not for another fault.
    EXPECT_NE(std::string(error.what()).find(row.complaint), std::string::npos) << error.what();
  }
}

// Range and wholeness are separate complaints: 256 is out of range for uint8, 1.5 is not an
// integer for int8, and NaN and infinity count as out of range. The message names the class asked
// for, so uint8:1e400 speaks of uint8 although the number overflows double too. Int64TwoToThe63 is
// exactly one above the largest int64; a comparison made in double would miss it, since that
// largest value itself rounds to 2^63. Logical takes 0 and 1 and does not turn 2 into true. A
// trailing comma is misplaced, while a trailing semicolon opens an empty row.
INSTANTIATE_TEST_SUITE_P(
    Qzrun, QzrunBadLiteralTest,
    ::testing::Values(
        BadLiteral{"Ragged", "[1 2; 3]", "rows of different lengths"},
        BadLiteral{"RaggedLater", "[1; 2 3]", "rows of different lengths"},
        BadLiteral{"Unclosed", "[1 2", "is missing its closing ']'"},
        BadLiteral{"TextAfterMatrix", "[1 2]3", "has text after its closing ']'"},
        BadLiteral{"OutOfRangeForTheClassAsked", "uint8:1e400",
                   "'1e400' is out of range for uint8"},
        BadLiteral{"Nested", "[[1]]", "brackets inside"},
        BadLiteral{"DoubleComma", "[1,,2]", "misplaced ','"},
        BadLiteral{"LeadingComma", "[,1]", "misplaced ','"},
        BadLiteral{"TrailingComma", "[1,]", "misplaced ','"},
        BadLiteral{"EmptyRow", "[1 2;]", "empty row"},
        BadLiteral{"Word", "abc", "neither a number"},
        BadLiteral{"EmptyText", "", "neither a number"},
        BadLiteral{"TwoPoints", "1.2.3", "neither a number"},
        BadLiteral{"PlusMinus", "+-1", "neither a number"},
        BadLiteral{"Hex", "0x10", "neither a number"},
        BadLiteral{"WordInMatrix", "[1 x]", "'x' is not a number"},
        BadLiteral{"DoubleOverflow", "1e400", "out of range for double"},
        BadLiteral{"SingleOverflow", "single:1e39", "out of range for single"},
        BadLiteral{"Uint8Above", "uint8:256", "out of range for uint8"},
        BadLiteral{"Uint8Negative", "uint8:-1", "out of range for uint8"},
        BadLiteral{"Int8Below", "int8:-129", "out of range for int8"},
        BadLiteral{"Int8Fraction", "int8:1.5", "not an integer"},
        BadLiteral{"Uint16ExponentAbove", "uint16:1e5", "out of range for uint16"},
        BadLiteral{"Uint16NaN", "uint16:nan", "out of range for uint16"},
        BadLiteral{"Int32Inf", "int32:inf", "out of range for int32"},
        BadLiteral{"Uint64Above", "uint64:18446744073709551616", "out of range for uint64"},
        BadLiteral{"Int64Below", "int64:-9223372036854775809", "out of range for int64"},
        BadLiteral{"Int64TwoToThe63", "int64:9.223372036854775808e18", "out of range for int64"},
        BadLiteral{"LogicalTwo", "logical:[1 2]", "out of range for logical"},
        BadLiteral{"LogicalHalf", "logical:0.5", "not an integer"},
        BadLiteral{"CharAbove", "char:65536", "out of range for char"},
        BadLiteral{"UnknownClass", "float:1", "unknown class 'float'"},
        BadLiteral{"ClassWithoutArrays", "cell:1", "unknown class 'cell'"},
        BadLiteral{"NoValue", "uint8:", "no value"}),
    qzruntest::RowName());

}  // namespace
