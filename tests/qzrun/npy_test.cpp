// .npy files: round trips of every class, files of both orders written by
// hand, and malformed files, which must be usage errors and never crashes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "npy.h"
#include "usage_error.h"
#include "values.h"

namespace {

using qzruntest::bytesOf;
using qzruntest::npyFile;
using qzruntest::operator<<;
using qzruntest::sameValues;
using qzruntest::valuesOf;

template <typename T, qzClassID C, bool Complex = false>
struct Kind {
  using Element = T;
  static constexpr qzClassID classID = C;
  static constexpr bool complex = Complex;
};

using Kinds =
    ::testing::Types<Kind<std::uint8_t, qzLOGICAL_CLASS>, Kind<double, qzDOUBLE_CLASS>,
                     Kind<float, qzSINGLE_CLASS>, Kind<std::int8_t, qzINT8_CLASS>,
                     Kind<std::uint8_t, qzUINT8_CLASS>, Kind<std::int16_t, qzINT16_CLASS>,
                     Kind<std::uint16_t, qzUINT16_CLASS>, Kind<std::int32_t, qzINT32_CLASS>,
                     Kind<std::uint32_t, qzUINT32_CLASS>, Kind<std::int64_t, qzINT64_CLASS>,
                     Kind<std::uint64_t, qzUINT64_CLASS>, Kind<double, qzDOUBLE_CLASS, true>,
                     Kind<float, qzSINGLE_CLASS, true>, Kind<std::uint16_t, qzCHAR_CLASS>>;

template <typename K>
class QzrunNpyRoundTrip : public ::testing::Test {};
TYPED_TEST_SUITE(QzrunNpyRoundTrip, Kinds);

// A 2 x 3 x 4 array of distinct values written and read back unchanged; the
// file is Fortran order, so its data are the host's bytes as they stand.
TYPED_TEST(QzrunNpyRoundTrip, KeepsClassDimsAndBytes) {
  using T = typename TypeParam::Element;
  const qz::ArrayPtr array =
      qz::makeArray(TypeParam::classID, {2, 3, 4}, TypeParam::complex ? qzCOMPLEX : qzREAL);
  T* real = qz::dataOf<T>(array.get());
  T* imag = qz::imagOf<T>(array.get());
  for (int i = 0; i < 24; ++i) {
    real[i] = static_cast<T>(TypeParam::classID == qzLOGICAL_CLASS ? i % 2 : 100 - 7 * i);
    if (imag != nullptr) imag[i] = static_cast<T>(i + 0.25);
  }

  const std::string bytes = qzrun::formatNpy(array.get());
  ASSERT_EQ(bytes.compare(0, 6, "\x93NUMPY"), 0);
  const std::size_t dataStart = bytes.find('\n') + 1;
  EXPECT_EQ(dataStart % 64, 0u);
  const std::string header = bytes.substr(0, dataStart);
  EXPECT_NE(header.find("'fortran_order': True"), std::string::npos) << header;
  EXPECT_NE(header.find("'shape': (2, 3, 4)"), std::string::npos) << header;
  if (!TypeParam::complex && TypeParam::classID != qzCHAR_CLASS) {
    EXPECT_EQ(bytes.substr(dataStart),
              std::string(reinterpret_cast<const char*>(real), 24 * sizeof(T)));
  }

  const qz::ArrayPtr back = qzrun::parseNpy(bytes, "roundtrip.npy");
  EXPECT_EQ(qzGetClassID(back.get()), TypeParam::classID);
  EXPECT_EQ(qzIsComplex(back.get()), TypeParam::complex);
  EXPECT_EQ(qz::dimsOf(back.get()), (std::vector<qzSize64>{2, 3, 4}));
  EXPECT_EQ(std::memcmp(qzGetData(back.get()), real, 24 * sizeof(T)), 0);
  if (imag != nullptr) {
    EXPECT_EQ(std::memcmp(qzGetImagData(back.get()), imag, 24 * sizeof(T)), 0);
  }
}

TEST(QzrunNpyFileTest, WritesAndReadsAFile) {
  const std::string path = ::testing::TempDir() + "qzrun_npy_file_test.npy";
  const qz::ArrayPtr array = qz::makeArray(qzINT16_CLASS, {3, 1});
  qz::dataOf<std::int16_t>(array.get())[2] = -7;
  qzrun::writeNpy(path, array.get());
  const qz::ArrayPtr back = qzrun::readNpy(path);
  EXPECT_EQ(qz::dimsOf(back.get()), (std::vector<qzSize64>{3, 1}));
  EXPECT_TRUE(sameValues(valuesOf(back.get()), {0, 0, -7}));
  std::remove(path.c_str());
  EXPECT_THROW(qzrun::readNpy(path), qzrun::UsageError);
}

struct HandMade {
  const char* name;
  std::string file;
  qzClassID classID;
  std::vector<qzSize64> dims;
  std::vector<double> real;  // column-major
  std::vector<double> imag;  // empty for a real array
};

class QzrunNpyHandMadeTest : public ::testing::TestWithParam<HandMade> {};

TEST_P(QzrunNpyHandMadeTest, ReadsElementIJKAsElementIJK) {
  const HandMade& row = GetParam();
  const qz::ArrayPtr array = qzrun::parseNpy(row.file, row.name);
  EXPECT_EQ(qzGetClassID(array.get()), row.classID);
  EXPECT_EQ(qz::dimsOf(array.get()), row.dims);
  EXPECT_TRUE(sameValues(valuesOf(array.get()), row.real));
  EXPECT_EQ(qzIsComplex(array.get()), !row.imag.empty());
  if (!row.imag.empty()) {
    EXPECT_TRUE(sameValues(valuesOf(array.get(), true), row.imag));
  }
}

// Element [i, j, k] of the 2 x 3 x 2 C-order file holds 6i + 2j + k, its
// index in the file.
const std::vector<double> cube = {0, 6, 2, 8, 4, 10, 1, 7, 3, 9, 5, 11};

INSTANTIATE_TEST_SUITE_P(
    Qzrun, QzrunNpyHandMadeTest,
    ::testing::Values(
        HandMade{"COrder2x3",
                 npyFile("{'descr': '<i2', 'fortran_order': False, 'shape': (2, 3), }",
                         bytesOf<std::int16_t>({1, 2, 3, 4, 5, 6})),
                 qzINT16_CLASS,
                 {2, 3},
                 {1, 4, 2, 5, 3, 6},
                 {}},
        HandMade{"FortranOrder2x3",
                 npyFile("{'descr': '<i2', 'fortran_order': True, 'shape': (2, 3), }",
                         bytesOf<std::int16_t>({1, 4, 2, 5, 3, 6})),
                 qzINT16_CLASS,
                 {2, 3},
                 {1, 4, 2, 5, 3, 6},
                 {}},
        HandMade{"COrder3D",
                 npyFile("{'descr': '<u1', 'fortran_order': False, 'shape': (2, 3, 2), }",
                         bytesOf<std::uint8_t>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})),
                 qzUINT8_CLASS,
                 {2, 3, 2},
                 cube,
                 {}},
        HandMade{"FortranOrder3D",
                 npyFile("{'descr': '|u1', 'fortran_order': True, 'shape': (2, 3, 2), }",
                         bytesOf<std::uint8_t>({0, 6, 2, 8, 4, 10, 1, 7, 3, 9, 5, 11})),
                 qzUINT8_CLASS,
                 {2, 3, 2},
                 cube,
                 {}},
        HandMade{"ComplexCOrder",
                 npyFile("{'descr': '<c8', 'fortran_order': False, 'shape': (2, 2), }",
                         bytesOf<float>({1, 10, 2, 20, 3, 30, 4, 40})),
                 qzSINGLE_CLASS,
                 {2, 2},
                 {1, 3, 2, 4},
                 {10, 30, 20, 40}},
        HandMade{"ComplexFortranOrder",
                 npyFile("{'descr': '<c16', 'fortran_order': True, 'shape': (2, 1), }",
                         bytesOf<double>({1.5, -2, 0, 4})),
                 qzDOUBLE_CLASS,
                 {2, 1},
                 {1.5, 0},
                 {-2, 4}},
        HandMade{"ZeroDimensional",
                 npyFile("{'descr': '<f8', 'fortran_order': False, 'shape': (), }",
                         bytesOf<double>({2.5})),
                 qzDOUBLE_CLASS,
                 {1, 1},
                 {2.5},
                 {}},
        HandMade{"OneDimensional",
                 npyFile("{'descr': '<f4', 'fortran_order': False, 'shape': (3,), }",
                         bytesOf<float>({1, -0.0f, 3})),
                 qzSINGLE_CLASS,
                 {1, 3},
                 {1, -0.0, 3},
                 {}},
        HandMade{"OneDimensionalEmpty",
                 npyFile("{'descr': '<i4', 'fortran_order': False, 'shape': (0,), }", ""),
                 qzINT32_CLASS,
                 {1, 0},
                 {},
                 {}},
        HandMade{"EmptyCOrder",
                 npyFile("{'descr': '<u4', 'fortran_order': False, 'shape': (2, 0), }", ""),
                 qzUINT32_CLASS,
                 {2, 0},
                 {},
                 {}},
        HandMade{"Bool",
                 npyFile("{'descr': '|b1', 'fortran_order': False, 'shape': (3,), }",
                         bytesOf<std::uint8_t>({1, 0, 1})),
                 qzLOGICAL_CLASS,
                 {1, 3},
                 {1, 0, 1},
                 {}},
        HandMade{"Int64",
                 npyFile("{'descr': '<i8', 'fortran_order': False, 'shape': (1, 2), }",
                         bytesOf<std::int64_t>({-3, 1 << 30})),
                 qzINT64_CLASS,
                 {1, 2},
                 {-3, 1 << 30},
                 {}},
        HandMade{"Char",
                 npyFile("{'descr': '<U1', 'fortran_order': False, 'shape': (1, 2), }",
                         bytesOf<std::uint32_t>({72, 0xFFFF})),
                 qzCHAR_CLASS,
                 {1, 2},
                 {72, 0xFFFF},
                 {}},
        HandMade{"Version2DoubleQuotesAnyKeyOrder",
                 npyFile("{\"shape\": (2,), \"fortran_order\": False, \"descr\": \"<u2\"}",
                         bytesOf<std::uint16_t>({7, 65535}), 2),
                 qzUINT16_CLASS,
                 {1, 2},
                 {7, 65535},
                 {}}),
    qzruntest::RowName());

// C-order files of shapes around the reordering's tile size, against a
// reference that maps each column-major position straight to its C index.
struct Shaped {
  const char* name;
  bool complex;  // complex128, else uint32
  std::vector<qzSize64> shape;
};

class QzrunNpyCOrderTest : public ::testing::TestWithParam<Shaped> {};

TEST_P(QzrunNpyCOrderTest, MatchesTheReference) {
  const Shaped& row = GetParam();
  qzSize64 count = 1;
  std::string shape;
  for (qzSize64 d : row.shape) {
    count *= d;
    shape += std::to_string(d) + ",";
  }
  std::string data;
  for (qzSize64 i = 0; i < count; ++i) {
    if (row.complex) {
      data += bytesOf<double>({static_cast<double>(i), -static_cast<double>(i)});
    } else {
      data += bytesOf<std::uint32_t>({static_cast<std::uint32_t>(i)});
    }
  }
  const std::string descr = row.complex ? "<c16" : "<u4";
  const qz::ArrayPtr array = qzrun::parseNpy(
      npyFile("{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" + shape + ")}", data),
      row.name);

  std::vector<double> expected;
  for (qzSize64 position = 0; position < count; ++position) {
    // Column-major subscripts of the position, then their C-order index.
    qzSize64 rest = position;
    std::vector<qzSize64> subscript;
    for (qzSize64 d : row.shape) {
      subscript.push_back(rest % d);
      rest /= d;
    }
    qzSize64 cIndex = 0;
    for (std::size_t k = 0; k < row.shape.size(); ++k)
      cIndex = cIndex * row.shape[k] + subscript[k];
    expected.push_back(static_cast<double>(cIndex));
  }
  EXPECT_TRUE(sameValues(valuesOf(array.get()), expected));
  if (row.complex) {
    for (double& value : expected) value = -value;
    EXPECT_TRUE(sameValues(valuesOf(array.get(), true), expected));
  }
}

INSTANTIATE_TEST_SUITE_P(Qzrun, QzrunNpyCOrderTest,
                         ::testing::Values(Shaped{"Tall", false, {37, 70}},
                                           Shaped{"Wide", false, {70, 37}},
                                           Shaped{"WholeTiles", false, {16, 32}},
                                           Shaped{"OneRow", false, {1, 50}},
                                           Shaped{"ThreeAxes", false, {5, 33, 3}},
                                           Shaped{"SingletonAxis", false, {40, 1, 17}},
                                           Shaped{"FourAxes", false, {2, 3, 4, 5}},
                                           Shaped{"ComplexThreeAxes", true, {17, 3, 2}}),
                         qzruntest::RowName());

struct Malformed {
  const char* name;
  std::string file;
  const char* complaint;  // part of the message
};

class QzrunNpyMalformedTest : public ::testing::TestWithParam<Malformed> {};

TEST_P(QzrunNpyMalformedTest, IsAUsageErrorNamingTheFile) {
  const Malformed& row = GetParam();
  try {
    qzrun::parseNpy(row.file, "bad.npy");
    ADD_FAILURE() << "the file was accepted";
  } catch (const qzrun::UsageError& error) {
    const std::string message = error.what();
    EXPECT_EQ(message.rfind("bad.npy: ", 0), 0u) << message;
    EXPECT_NE(message.find(row.complaint), std::string::npos) << message;
  }
}

std::string withShape(const std::string& descr, const std::string& shape, const std::string& data) {
  return npyFile("{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }",
                 data);
}

const std::string good = withShape("<f8", "(2,)", bytesOf<double>({1, 2}));

INSTANTIATE_TEST_SUITE_P(
    Qzrun, QzrunNpyMalformedTest,
    ::testing::Values(
        Malformed{"Empty", "", "truncated"}, Malformed{"CutInMagic", "\x93NUM", "truncated"},
        Malformed{"CutInPreamble", good.substr(0, 9), "truncated"},
        Malformed{"CutInHeader", good.substr(0, 40), "truncated"},
        Malformed{"CutInData", good.substr(0, good.size() - 1),
                  "15 bytes of data where the header needs 16"},
        Malformed{"BytesAfterData", good + "x", "1 bytes after the array data"},
        Malformed{"Text", "hello, world", "not a .npy file"},
        Malformed{"BadMagic", "\x93NUMPX" + good.substr(6), "not a .npy file"},
        Malformed{"Version4", good.substr(0, 6) + "\x04" + good.substr(7),
                  "version 4.0 is not supported"},
        Malformed{"NotADict", npyFile("[1, 2]", ""), "not a dictionary"},
        Malformed{"NoShape", npyFile("{'descr': '<f8', 'fortran_order': False}", ""), "no 'shape'"},
        Malformed{"NoDescr", npyFile("{'fortran_order': False, 'shape': ()}", ""), "no 'descr'"},
        Malformed{"ExtraKey",
                  npyFile("{'descr': '<f8', 'fortran_order': False, 'shape': (), 'x': 1}", ""),
                  "unexpected key 'x'"},
        Malformed{"KeyTwice",
                  npyFile("{'descr': '<f8', 'descr': '<f8', 'fortran_order': False}", ""),
                  "appears twice"},
        Malformed{"OrderNotBool", npyFile("{'descr': '<f8', 'fortran_order': 0, 'shape': ()}", ""),
                  "not True or False"},
        Malformed{"NegativeDimension", withShape("<f8", "(-1,)", ""), "negative dimension"},
        Malformed{"ShapeList", withShape("<f8", "[2]", bytesOf<double>({1, 2})), "not a tuple"},
        Malformed{"ShapeInParentheses", withShape("<f8", "(2)", bytesOf<double>({1, 2})),
                  "not a tuple"},
        Malformed{"ShapeOfStrings", withShape("<f8", "('2',)", ""), "other than integers"},
        Malformed{"Unclosed", npyFile("{'descr': '<f8', 'fortran_order': False, 'shape': (2,", ""),
                  "malformed .npy header"},
        Malformed{"TextAfterDict",
                  npyFile("{'descr': '<f8', 'fortran_order': False, 'shape': ()} x", ""),
                  "unexpected text after the dictionary"},
        Malformed{"DeepNesting",
                  withShape("<f8", std::string(200, '(') + std::string(200, ')'), ""),
                  "nested too deeply"},
        Malformed{"HugeNumber", withShape("<f8", "(99999999999999999999,)", ""), "too large"},
        Malformed{"ShapeOverflow", withShape("<f8", "(4294967296, 4294967296)", ""), "too large"},
        Malformed{"HugeShapeNoData", withShape("<f8", "(1099511627776,)", ""), "truncated"},
        Malformed{"Float16", withShape("<f2", "(1,)", "ab"), "dtype '<f2' is not supported"},
        Malformed{"Object", withShape("|O", "(1,)", "abcdefgh"), "dtype '|O' is not supported"},
        Malformed{"LongString", withShape("<U3", "(1,)", std::string(12, 'a')),
                  "dtype '<U3' is not supported"},
        Malformed{"BigEndian", withShape(">i4", "(1,)", "abcd"), "big-endian"},
        Malformed{"Structured",
                  npyFile("{'descr': [('a', '<f8')], 'fortran_order': False, 'shape': ()}",
                          bytesOf<double>({1})),
                  "structured dtypes are not supported"},
        Malformed{"BoolByteTwo", withShape("|b1", "(2,)", bytesOf<std::uint8_t>({1, 2})),
                  "other than 0 or 1"},
        Malformed{"CharBeyondBmp", withShape("<U1", "(1,)", bytesOf<std::uint32_t>({0x10000})),
                  "beyond U+FFFF"}),
    qzruntest::RowName());

}  // namespace
