// The class table both hosts read: each row's NumPy names agree with its
// class and sizes, lookups by every name find the row, the dimension rule
// for NumPy shapes, and complex parts split and joined exactly at every tail
// length a vector loop can leave.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "qzembed/classes.h"
#include "rows.h"

namespace {

using Dims = std::vector<qzSize64>;

// Each lookup must return the address of the row itself, not an equal copy, so two rows sharing a
// key would fail for one of them. This is also why the loop takes rows by reference.
TEST(ClassTable, EveryNumPyNameAgreesWithItsClass) {
  std::size_t withDtype = 0;
  for (const qz::ClassRow& row : qz::classRows()) {
    SCOPED_TRACE(std::string(row.name) + (row.complex ? " complex" : ""));
    EXPECT_EQ(qz::classRowOf(row.classID, row.complex), &row);
    EXPECT_EQ(qz::elementSize(row.classID), row.elementSize);
    // className and classFromName work on the class alone, with no complex flag, so only the real
    // rows are held to them.
    if (!row.complex) {
      EXPECT_STREQ(qz::className(row.classID), row.name);
      // A row with element size 0 is not required to be found by its name.
      if (row.elementSize != 0) {
        EXPECT_EQ(qz::classFromName(row.name), row.classID);
      }
    }
    // A row without a NumPy code must have no dtype name either, and it leaves the loop before it
    // can be counted.
    if (row.descr == nullptr) {
      EXPECT_EQ(row.dtype, nullptr);
      continue;
    }
    EXPECT_EQ(qz::classRowOfDescr(row.descr), &row);
    // The code is the kind and the item size; the item is one element, or
    // its two parts for a complex class.
    const std::string descr = row.descr;
    // NumPy stores a U1 item as four bytes, so the size rule below cannot hold for char. Leaving
    // here also keeps char out of withDtype.
    if (row.classID == qzCHAR_CLASS) {
      EXPECT_EQ(descr, "U1");
      EXPECT_EQ(row.itemSize, 4u);
      continue;
    }
    EXPECT_EQ(descr.substr(1), std::to_string(row.itemSize));
    // For complex double the element is 8 bytes and the item 16, which gives c16 and, from 128
    // bits, complex128.
    EXPECT_EQ(row.itemSize, row.elementSize * (row.complex ? 2 : 1));
    ASSERT_NE(row.dtype, nullptr);
    ++withDtype;
    EXPECT_EQ(qz::classRowOfDtype(row.dtype), &row);
    const std::string bits = std::to_string(8 * row.itemSize);
    // The first letter of the code picks the name: u2 has 16 bits and gives uint16, while bool
    // carries no width. A letter not listed makes at() throw, which fails the test.
    const std::map<char, std::string> names = {{'b', "bool"},
                                               {'u', "uint" + bits},
                                               {'i', "int" + bits},
                                               {'f', "float" + bits},
                                               {'c', "complex" + bits}};
    EXPECT_EQ(row.dtype, names.at(descr[0]));
  }
  EXPECT_EQ(withDtype, 13u);  // bool, two floats, eight integers, two complex
  // Names and pairs outside the table give null, not a nearby row.
  EXPECT_EQ(qz::classRowOfDescr("f2"), nullptr);
  EXPECT_EQ(qz::classRowOfDtype("float16"), nullptr);
  EXPECT_EQ(qz::classRowOf(qzUINT16_CLASS, true), nullptr);
}

TEST(ClassTable, TheListOfDtypesNamesEachOnceInTheTablesOrder) {
  EXPECT_EQ(qz::dtypeList(),
            "bool, float64, float32, int8, uint8, int16, uint16, int32, uint32, int64, uint64, "
            "complex128 or complex64");
  // The argument replaces the default "or" before the last name. Searching from the last comma
  // limits the check to the final two names.
  const std::string joined = qz::dtypeList("and");
  EXPECT_EQ(joined.substr(joined.rfind(',')), ", complex128 and complex64");
}

struct DimsCase {
  const char* name;
  Dims shape;
  Dims dims;
};

class HostDimsTest : public ::testing::TestWithParam<DimsCase> {};

TEST_P(HostDimsTest, FollowTheHostsRuleForShapes) {
  EXPECT_EQ(qz::hostDims(GetParam().shape), GetParam().dims);
}

// Shapes shorter than two gain leading ones, so {5} becomes a row {1, 5}. Trailing ones go only
// while more than two dimensions remain: {3, 4, 1, 1} becomes {3, 4}, but {3, 1} stays.
INSTANTIATE_TEST_SUITE_P(Rows, HostDimsTest,
                         ::testing::Values(DimsCase{"ZeroD", {}, {1, 1}},
                                           DimsCase{"OneD", {5}, {1, 5}},
                                           DimsCase{"EmptyOneD", {0}, {1, 0}},
                                           DimsCase{"TwoD", {3, 4}, {3, 4}},
                                           DimsCase{"TwoDEndingInOne", {3, 1}, {3, 1}},
                                           DimsCase{"TrailingOnesDropped", {3, 4, 1, 1}, {3, 4}},
                                           DimsCase{"AllOnes", {1, 1, 1}, {1, 1}},
                                           DimsCase{"InnerOneKept", {2, 1, 3}, {2, 1, 3}},
                                           DimsCase{"Planes", {2, 3, 3}, {2, 3, 3}}),
                         qztest::RowName());

template <typename T>
class ComplexParts : public ::testing::Test {};

// A typed test receives only types, so each tag carries the class ID along with its element type.
struct DoubleClass {
  using Type = double;
  static constexpr qzClassID id = qzDOUBLE_CLASS;
};
struct SingleClass {
  using Type = float;
  static constexpr qzClassID id = qzSINGLE_CLASS;
};
using ComplexClasses = ::testing::Types<DoubleClass, SingleClass>;
TYPED_TEST_SUITE(ComplexParts, ComplexClasses);

TYPED_TEST(ComplexParts, SplitAndJoinExactlyAtEveryTail) {
  using T = typename TypeParam::Type;
  // Zero, and lengths on and beside multiples of 4, 8 and 16, leave differing remainders after the
  // full vectors.
  for (const std::size_t count : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 33u}) {
    SCOPED_TRACE(count);
    std::vector<T> pairs(2 * count + 2);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const double k = static_cast<double>(i / 2);
      // Pair 2 is 2.25 and -2.5. Quarters and halves this small are exact in float too, so
      // equality needs no tolerance, and the differing sign and fraction expose swapped parts.
      pairs[i] = static_cast<T>(i % 2 == 0 ? k + 0.25 : -(k + 0.5));
    }
    // One spare element past each end: a loop that runs over is seen.
    const T guard = static_cast<T>(-99);
    std::vector<T> real(count + 1, guard);
    std::vector<T> imag(count + 1, guard);
    qz::splitComplex(TypeParam::id, pairs.data(), count, real.data(), imag.data());
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(real[i], static_cast<T>(i + 0.25));
      EXPECT_EQ(imag[i], static_cast<T>(-(i + 0.5)));
    }
    EXPECT_EQ(real[count], guard);
    EXPECT_EQ(imag[count], guard);

    std::vector<T> joined(2 * count + 2, guard);
    qz::joinComplex(TypeParam::id, real.data(), imag.data(), count, joined.data());
    // The spare pair is left out, since pairs holds ordinary values there while joined holds the
    // guard.
    EXPECT_EQ(std::vector<T>(joined.begin(), joined.begin() + 2 * count),
              std::vector<T>(pairs.begin(), pairs.begin() + 2 * count));
    EXPECT_EQ(joined[2 * count], guard);
  }
}

}  // namespace
