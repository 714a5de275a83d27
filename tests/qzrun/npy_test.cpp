// .npy files: round trips of every class, files of both orders and every
// byte order written by hand, data of many pieces, malformed and special
// files, which must be usage errors and never crashes, and the memory a
// read takes.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "file_error.h"
#include "npy.h"
#include "scratch.h"
#include "values.h"

namespace {

using qzruntest::bytesOf;
using qzruntest::npyFile;
using qzruntest::operator<<;
using qzruntest::sameValues;
using qzruntest::valuesOf;

// Bundles an element type with the array class and complexity for the typed test below. The class
// cannot be derived from the element type: uint8 serves both logical and uint8 arrays, and uint16
// serves both uint16 and char.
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
  // Null for a real array, and the checks below use that to skip the imaginary part.
  T* imag = qz::imagOf<T>(array.get());
  for (int i = 0; i < 24; ++i) {
    // The values run from 100 down to 100 - 7*23 = -61, which fits int8. In the unsigned types the
    // negative ones wrap, for example -5 to 251 in uint8, and since the range spans less than 256
    // all 24 stay distinct. Logical arrays alternate 0 and 1, because a reader refuses any other
    // bool byte.
    real[i] = static_cast<T>(TypeParam::classID == qzLOGICAL_CLASS ? i % 2 : 100 - 7 * i);
    // The quarter makes each imaginary value differ from every real one, so exchanged parts would
    // show. It is exact in both float and double.
    if (imag != nullptr) imag[i] = static_cast<T>(i + 0.25);
  }

  const std::string bytes = qzrun::formatNpy(array.get());
  ASSERT_EQ(bytes.compare(0, 6, "\x93NUMPY"), 0);
  // The header is text that ends with a line feed, and the data begin right after it. The format
  // pads the header so that this position is a multiple of 64.
  const std::size_t dataStart = bytes.find('\n') + 1;
  EXPECT_EQ(dataStart % 64, 0u);
  const std::string header = bytes.substr(0, dataStart);
  EXPECT_NE(header.find("'fortran_order': True"), std::string::npos) << header;
  EXPECT_NE(header.find("'shape': (2, 3, 4)"), std::string::npos) << header;
  // Two kinds are stored differently from memory: complex numbers are interleaved as real and
  // imaginary pairs, and a char takes four bytes in the file but two here. For those only the
  // reading back is checked in this test.
  if (!TypeParam::complex && TypeParam::classID != qzCHAR_CLASS) {
    EXPECT_EQ(bytes.substr(dataStart),
              std::string(reinterpret_cast<const char*>(real), 24 * sizeof(T)));
  }

  const qz::ArrayPtr back = qzrun::parseNpy(bytes, "roundtrip.npy");
  EXPECT_EQ(qzGetClassID(back.get()), TypeParam::classID);
  EXPECT_EQ(qzIsComplex(back.get()), TypeParam::complex);
  EXPECT_EQ(qz::dimsOf(back.get()), (std::vector<qzSize64>{2, 3, 4}));
  // Bytes are compared, not values, so a changed sign of zero or any other difference in the bits
  // counts.
  EXPECT_EQ(std::memcmp(qzGetData(back.get()), real, 24 * sizeof(T)), 0);
  if (imag != nullptr) {
    EXPECT_EQ(std::memcmp(qzGetImagData(back.get()), imag, 24 * sizeof(T)), 0);
  }
}

// Only the last element is set. The two zeros expected in front of it rely on makeArray giving
// cleared memory.
TEST(QzrunNpyFileTest, WritesAndReadsAFile) {
  // The process id keeps test processes that run at the same time from using the same file.
  const std::string path =
      ::testing::TempDir() + "qzrun_npy_file_test_" + std::to_string(getpid()) + ".npy";
  const qz::ArrayPtr array = qz::makeArray(qzINT16_CLASS, {3, 1});
  qz::dataOf<std::int16_t>(array.get())[2] = -7;
  qzrun::writeNpy(path, array.get());
  const qz::ArrayPtr back = qzrun::readNpy(path);
  EXPECT_EQ(qz::dimsOf(back.get()), (std::vector<qzSize64>{3, 1}));
  EXPECT_TRUE(sameValues(valuesOf(back.get()), {0, 0, -7}));
  std::remove(path.c_str());
  // The file has just been removed, so this covers a path that does not exist.
  EXPECT_THROW(qzrun::readNpy(path), qzrun::UsageError);
}

// A file large enough to be read in parts on the workers, with a header
// whose length is no multiple of a page, and big-endian as well: every
// element lands where it belongs.
TEST(QzrunNpyFileTest, ReadsALargeFileInPartsExactly) {
  const std::string path = ::testing::TempDir() + "qzrun_npy_large_test.npy";
  const qzSize64 count = 1500007;  // 6 MB of uint32
  const qz::ArrayPtr array = qz::makeArray(qzUINT32_CLASS, {count, 1});
  auto* values = qz::dataOf<std::uint32_t>(array.get());
  // The product is cut to its low 32 bits. The multiplier is odd, so different indices below 2^32
  // give different values, and an element that lands in the wrong place cannot go unnoticed.
  for (qzSize64 i = 0; i < count; ++i) values[i] = static_cast<std::uint32_t>(i * 2654435761u);
  qzrun::writeNpy(path, array.get());
  const qz::ArrayPtr back = qzrun::readNpy(path);
  ASSERT_EQ(qz::dimsOf(back.get()), (std::vector<qzSize64>{count, 1}));
  EXPECT_EQ(std::memcmp(qzGetData(back.get()), values, count * 4), 0);

  // npyFile is given no data and so makes only the header here. The elements are appended by the
  // loop that follows, most significant byte first: element 1, 0x9E3779B1, becomes 9E 37 79 B1.
  std::string big = npyFile("{'descr': '>u4', 'fortran_order': True, 'shape': (1500007,), }", "");
  for (qzSize64 i = 0; i < count; ++i) {
    for (int b = 3; b >= 0; --b) big += static_cast<char>((values[i] >> (8 * b)) & 0xFF);
  }
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << big;
  const qz::ArrayPtr swapped = qzrun::readNpy(path);
  // Only the data are compared. A file of one axis is read as a row, 1 x N, while the array above
  // is a column of the same values.
  EXPECT_EQ(std::memcmp(qzGetData(swapped.get()), values, count * 4), 0);
  std::remove(path.c_str());
}

// One row of the table below: a complete file, header and data, and the array it must become. The
// row's name serves as the test's name and as the file name handed to the parser.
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
  // The order of the checks goes from class and dimensions to values, so a wrong shape is reported
  // as such even when the values also differ.
  EXPECT_EQ(qzGetClassID(array.get()), row.classID);
  EXPECT_EQ(qz::dimsOf(array.get()), row.dims);
  EXPECT_TRUE(sameValues(valuesOf(array.get()), row.real));
  // A row says that its array is complex by having imaginary values. An unexpected imaginary part
  // on a real row fails here too.
  EXPECT_EQ(qzIsComplex(array.get()), !row.imag.empty());
  if (!row.imag.empty()) {
    EXPECT_TRUE(sameValues(valuesOf(array.get(), true), row.imag));
  }
}

// Element [i, j, k] of the 2 x 3 x 2 C-order file holds 6i + 2j + k, its
// index in the file.
const std::vector<double> cube = {0, 6, 2, 8, 4, 10, 1, 7, 3, 9, 5, 11};

// The expected values are listed in column-major order. For COrder2x3 the file holds rows, 1 2 3
// and 4 5 6, so the columns read 1 4, 2 5, 3 6. The rows also fix how few axes are mapped: no axis
// gives 1 x 1, and one axis of length N gives 1 x N, even for N = 0.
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
        // Python 2 wrote long integers with an L; NumPy reads them as numbers.
        HandMade{"PythonTwoShape",
                 npyFile("{'descr': '<i2', 'fortran_order': False, 'shape': (2L, 3L), }",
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
  const char* descr;  // '<u4', '<c16' or '<U1'
  // The axes as the file's header lists them, which must also be the order of the array's
  // dimensions.
  std::vector<qzSize64> shape;
  // Set only where the file's data are already column-major, so that conversion in pieces is
  // tested without reordering.
  bool fortran = false;
};

class QzrunNpyCOrderTest : public ::testing::TestWithParam<Shaped> {};

TEST_P(QzrunNpyCOrderTest, MatchesTheReference) {
  const Shaped& row = GetParam();
  qzSize64 count = 1;
  std::string shape;
  for (qzSize64 d : row.shape) {
    count *= d;
    // The comma after every length, the last one too, keeps the text a valid tuple for any number
    // of axes: {37, 70} becomes "37,70,".
    shape += std::to_string(d) + ",";
  }
  // Each element holds its index in the file (char: modulo 65536).
  const bool complex = std::string(row.descr) == "<c16";
  const bool chars = std::string(row.descr) == "<U1";
  std::string data;
  for (qzSize64 i = 0; i < count; ++i) {
    if (complex) {
      // The imaginary part is the negated index, so a swap of the two parts or a part taken from
      // another element changes the result.
      data += bytesOf<double>({static_cast<double>(i), -static_cast<double>(i)});
    } else {
      // A char is stored as a 32-bit unit and refused beyond 65535. The largest char row has 513 *
      // 600 = 307800 elements, so the index has to wrap.
      data += bytesOf<std::uint32_t>({static_cast<std::uint32_t>(chars ? i % 65536 : i)});
    }
  }
  const std::string order = row.fortran ? "True" : "False";
  const qz::ArrayPtr array =
      qzrun::parseNpy(npyFile("{'descr': '" + std::string(row.descr) +
                                  "', 'fortran_order': " + order + ", 'shape': (" + shape + ")}",
                              data),
                      row.name);

  std::vector<double> expected;
  // Walks the array in memory order and works out which file element belongs there, one at a time,
  // with no tiles or pieces. With shape {37, 70}, position 38 splits into subscripts 38 % 37 = 1
  // and 38 / 37 = 1, and its index in the file is 1 * 70 + 1 = 71.
  for (qzSize64 position = 0; position < count; ++position) {
    // Column-major subscripts of the position, then their C-order index.
    qzSize64 rest = position;
    std::vector<qzSize64> subscript;
    for (qzSize64 d : row.shape) {
      // The first axis varies fastest in memory, so it is split off first. The remainder counts
      // whole steps of the axes after it.
      subscript.push_back(rest % d);
      rest /= d;
    }
    qzSize64 cIndex = 0;
    // Here the last axis varies fastest, so the index is built from the first axis onward,
    // multiplying by each length before adding the subscript.
    for (std::size_t k = 0; k < row.shape.size(); ++k)
      cIndex = cIndex * row.shape[k] + subscript[k];
    // Fortran order in the file equals the order in memory, so the position is the index.
    const qzSize64 index = row.fortran ? position : cIndex;
    expected.push_back(static_cast<double>(chars ? index % 65536 : index));
  }
  EXPECT_TRUE(sameValues(valuesOf(array.get()), expected));
  if (complex) {
    // Negating zero gives -0.0, which is also what the file holds for element 0.
    for (double& value : expected) value = -value;
    EXPECT_TRUE(sameValues(valuesOf(array.get(), true), expected));
  }
}

// Row lengths of 16 and 32 fill tiles exactly, while lengths such as 37 and 33 leave a rest at the
// edges. As for pieces, 700 x 401 elements of four bytes are 1122800 bytes, just over one piece of
// 1048576, and one row of 300001 elements is 1200004 bytes, so it has to be split itself.
INSTANTIATE_TEST_SUITE_P(
    Qzrun, QzrunNpyCOrderTest,
    ::testing::Values(
        Shaped{"Tall", "<u4", {37, 70}}, Shaped{"Wide", "<u4", {70, 37}},
        Shaped{"WholeTiles", "<u4", {16, 32}}, Shaped{"OneRow", "<u4", {1, 50}},
        Shaped{"ThreeAxes", "<u4", {5, 33, 3}}, Shaped{"SingletonAxis", "<u4", {40, 1, 17}},
        Shaped{"FourAxes", "<u4", {2, 3, 4, 5}}, Shaped{"ComplexThreeAxes", "<c16", {17, 3, 2}},
        Shaped{"CharThreeAxes", "<U1", {7, 5, 3}},
        // Data of more than one piece (1 MiB): whole rows per piece, or a row
        // larger than a piece.
        Shaped{"ManyPieces", "<u4", {700, 401}}, Shaped{"RowsLargerThanAPiece", "<u4", {3, 300001}},
        Shaped{"ManyPiecesFourAxes", "<u4", {97, 3, 5, 200}},
        Shaped{"ComplexManyPieces", "<c16", {301, 299}},
        Shaped{"CharManyPieces", "<U1", {513, 600}},
        Shaped{"ComplexFortranManyPieces", "<c16", {301, 299}, true},
        Shaped{"CharFortranManyPieces", "<U1", {513, 600}, true}),
    qzruntest::RowName());

// A file that must be refused, with words that the reason must contain. Checking the words shows
// that the file was refused for the fault the row was built with and not for another one.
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
    // Reached only when nothing was thrown. Without it an accepted file would pass the test in
    // silence.
    ADD_FAILURE() << "the file was accepted";
  } catch (const qzrun::FileError& error) {
    // The file is named by the caller, once: the reason says only why.
    EXPECT_EQ(error.path(), "bad.npy");
    EXPECT_NE(error.reason().find(row.complaint), std::string::npos) << error.reason();
    EXPECT_EQ(error.reason().find("bad.npy"), std::string::npos) << error.reason();
  }
}

// The dtype and shape go into the header as they stand, without any check, so callers can pass
// text that is no valid tuple or dtype. The order is C, and the data are appended unchanged,
// whatever length the shape calls for.
std::string withShape(const std::string& descr, const std::string& shape, const std::string& data) {
  return npyFile("{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }",
                 data);
}

// A valid file of two doubles, 16 bytes of data, from which several rows below are made by
// cutting, extending or changing one byte.
const std::string good = withShape("<f8", "(2,)", bytesOf<double>({1, 2}));

// The first 9 bytes of a good file are the magic, the version and half of the two-byte header
// length. In ShapeOverflow 2^32 * 2^32 wraps to 0 in 64 bits, so an unchecked product would look
// like an empty array that fits the missing data. HugeShapeNoData asks for 2^40 doubles and must
// be found truncated instead of failing in an allocation.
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
        Malformed{"UnknownByteOrder", withShape("^i4", "(1,)", "abcd"),
                  "the byte order must be '<', '>', '=' or '|'"},
        Malformed{"Structured",
                  npyFile("{'descr': [('a', '<f8')], 'fortran_order': False, 'shape': ()}",
                          bytesOf<double>({1})),
                  "structured dtypes are not supported"},
        Malformed{"BoolByteTwo", withShape("|b1", "(2,)", bytesOf<std::uint8_t>({1, 2})),
                  "other than 0 or 1"},
        Malformed{"CharBeyondBmp", withShape("<U1", "(1,)", bytesOf<std::uint32_t>({0x10000})),
                  "beyond U+FFFF"}),
    qzruntest::RowName());

// ---- byte order ----

struct ByteOrder {
  const char* name;
  // The test puts the byte-order character in front of this, or nothing at all.
  const char* code;  // the dtype without its byte order
  // The unit in which bytes are reversed. For c16 it is 8, since each half is swapped by itself
  // and the real part stays first.
  std::size_t part;  // bytes of each number: an item, or half a complex one
};

class QzrunNpyByteOrderTest : public ::testing::TestWithParam<ByteOrder> {};

// The same 3 x 5 array in every byte order, in C and Fortran order: '>'
// holds each number's bytes reversed, '=', '|' and none at all ('u2') are
// this machine's (little-endian) order; all read as the '<' file does.
TEST_P(QzrunNpyByteOrderTest, ReadsEveryOrderAsLittleEndian) {
  const ByteOrder& row = GetParam();
  const std::string code = row.code;
  // Bytes of one whole element in the file. It differs from part only for the complex types: c16
  // has 16 and 8.
  const std::size_t item = code == "c16" ? 16 : code == "c8" ? 8 : row.part;
  std::string little;
  for (std::size_t i = 0; i < 15 * item; ++i) {
    // The multiplier 37 is odd, so any 256 bytes in a row are all different and a missed or
    // doubled reversal changes the data. The bits may make odd floating-point values, which is no
    // matter because only bytes are compared.
    little += static_cast<char>((i * 37 + 11) & 0xFF);
    // Arbitrary bytes would be refused for two types, so bools become 0 and 1 in turn, and the
    // upper two bytes of each char unit, the last two in little-endian order, are cleared.
    if (code == "b1") little.back() = static_cast<char>(i % 2);
    if (code == "U1" && i % 4 >= 2) little.back() = 0;  // within U+FFFF
  }
  std::string big = little;
  // Steps by number and not by element: the eight bytes 0 to 7 of a c8 element become 3 2 1 0 7 6
  // 5 4.
  for (std::size_t at = 0; at < big.size(); at += row.part) {
    std::reverse(big.begin() + static_cast<std::ptrdiff_t>(at),
                 big.begin() + static_cast<std::ptrdiff_t>(at + row.part));
  }
  for (const char* order : {"False", "True"}) {
    const auto file = [&](const std::string& byteOrder, const std::string& data) {
      return npyFile(std::string("{'descr': '") + byteOrder + code +
                         "', 'fortran_order': " + order + ", 'shape': (3, 5), }",
                     data);
    };
    // The '<' file is the reference for the others. That it is read correctly itself is covered by
    // the hand-made files above.
    const qz::ArrayPtr expected = qzrun::parseNpy(file("<", little), "little.npy");
    // The size is that of the array in memory, not of the file: 15 chars are 60 bytes there and 30
    // here.
    const std::size_t bytes = 15 * qzGetElementSize(expected.get());
    for (const auto& [byteOrder, data] : {std::pair<std::string, std::string>{">", big},
                                          {"=", little},
                                          {"|", little},
                                          {"", little}}) {
      SCOPED_TRACE(byteOrder + code + " fortran_order " + order);
      const qz::ArrayPtr array = qzrun::parseNpy(file(byteOrder, data), "other.npy");
      // The class must match before the bytes are compared, since the length of the comparison was
      // taken from the expected array.
      ASSERT_EQ(qzGetClassID(array.get()), qzGetClassID(expected.get()));
      EXPECT_EQ(std::memcmp(qzGetData(array.get()), qzGetData(expected.get()), bytes), 0);
      if (qzIsComplex(expected.get())) {
        EXPECT_EQ(std::memcmp(qzGetImagData(array.get()), qzGetImagData(expected.get()), bytes), 0);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Qzrun, QzrunNpyByteOrderTest,
    ::testing::Values(ByteOrder{"Uint16", "u2", 2}, ByteOrder{"Int16", "i2", 2},
                      ByteOrder{"Int32", "i4", 4}, ByteOrder{"Uint32", "u4", 4},
                      ByteOrder{"Single", "f4", 4}, ByteOrder{"Double", "f8", 8},
                      ByteOrder{"Int64", "i8", 8}, ByteOrder{"Uint64", "u8", 8},
                      ByteOrder{"Complex64", "c8", 4}, ByteOrder{"Complex128", "c16", 8},
                      ByteOrder{"Char", "U1", 4}, ByteOrder{"Uint8", "u1", 1},
                      ByteOrder{"Bool", "b1", 1}),
    qzruntest::RowName());

// A big-endian file with an element that differs only in byte order from a
// valid one is still checked: 0x0100 is not a bool, U+10000 not a char.
TEST(QzrunNpyByteOrderChecks, CheckTheSwappedValues) {
  // The length is given because the text holds zero bytes and would otherwise end at the first
  // one. Read as big-endian the unit is 0x10000, one past the largest char. Read in the wrong
  // order it would be 0x0100 and pass.
  EXPECT_THROW(qzrun::parseNpy(withShape(">U1", "(1,)", std::string("\0\x01\0\0", 4)), "bad.npy"),
               qzrun::UsageError);
  // The opposite case: this unit is 0x0100, which is 256 and valid, but it would be refused as
  // 0x10000 if the range were checked before the swap.
  const qz::ArrayPtr fine =
      qzrun::parseNpy(withShape(">U1", "(1,)", std::string("\0\0\x01\0", 4)), "fine.npy");
  EXPECT_TRUE(sameValues(valuesOf(fine.get()), {256}));
}

// ---- files ----

class QzrunNpyFolderTest : public qzruntest::ScratchTest {
 protected:
  QzrunNpyFolderTest() : ScratchTest("qzrun_npy") {}
  std::string path(const std::string& name) const { return (folder_ / name).string(); }
};

// What is not a regular file has no length to check a header against, and a
// pipe or /dev/zero would be read without end: each is refused at once,
// saying what it is.
TEST_F(QzrunNpyFolderTest, RefusesWhatIsNotARegularFile) {
  // The device is reached through a link, so the kind of file has to be taken from the link's
  // target.
  std::filesystem::create_symlink("/dev/zero", path("zero.npy"));
  // Nothing writes to this pipe, and a plain open for reading would wait until something did. The
  // kind must therefore be known before such an open.
  ASSERT_EQ(mkfifo(path("pipe.npy").c_str(), 0600), 0);
  std::filesystem::create_directory(path("folder.npy"));
  const std::pair<const char*, const char*> rows[] = {
      {"zero.npy", "a character device"}, {"pipe.npy", "a pipe"}, {"folder.npy", "a folder"}};
  for (const auto& [name, kind] : rows) {
    try {
      qzrun::readNpy(path(name));
      ADD_FAILURE() << name << " was read";
    } catch (const qzrun::FileError& error) {
      EXPECT_EQ(error.path(), path(name));
      // A search from the end that may only match at position 0 tests that the reason begins with
      // this text.
      EXPECT_EQ(error.reason().rfind(std::string(kind) + ", not a regular file", 0), 0u)
          << error.reason();
    }
  }
}

// Peak resident memory, in KiB, of a child process that runs work.
long childPeakKiB(const std::function<void()>& work) {
  // The work runs in a process of its own because peak memory only rises: in the test process an
  // earlier test could already have set a higher mark.
  const pid_t child = fork();
  if (child == 0) {
    try {
      work();
    } catch (...) {
      // The child must leave by _exit on both paths. Returning, or letting an exception escape,
      // would carry on the test run in a second process, and a normal exit would run the parent's
      // cleanup and flush its buffered output again.
      _exit(3);
    }
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child, while the totals kept for all children would mix in
  // earlier ones. On Linux ru_maxrss is in KiB.
  EXPECT_EQ(wait4(child, &status, 0, &usage), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed";
  return usage.ru_maxrss;
}

// A C-order file of four axes takes the array and one piece of memory, not
// a buffer that grows with the leading axes (which took 796 MB here).
TEST_F(QzrunNpyFolderTest, ReadsFourAxesInBoundedMemory) {
  const std::vector<qzSize64> shape = {512, 512, 3, 1};
  std::vector<std::uint16_t> values(512 * 512 * 3);
  // The index wraps at 65536, which leaves neighbours distinct: the last element, 786431, is
  // stored as 65535.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(i);
  {
    std::ofstream(path("four.npy"), std::ios::binary) << npyFile(
        "{'descr': '<u2', 'fortran_order': False, 'shape': (512, 512, 3, 1), }", bytesOf(values));
  }
  const qz::ArrayPtr array = qzrun::readNpy(path("four.npy"));
  // The file has four axes, but a last axis of length 1 is dropped from the array's dimensions.
  EXPECT_EQ(qz::dimsOf(array.get()), (std::vector<qzSize64>{512, 512, 3}));
  // Element [i, j, k, 0] holds (i*512 + j)*3 + k; spot-check the corners.
  const std::uint16_t* data = qz::dataOf<std::uint16_t>(array.get());
  EXPECT_EQ(data[1], static_cast<std::uint16_t>(512 * 3));          // [1, 0, 0]
  EXPECT_EQ(data[512], 3);                                          // [0, 1, 0]
  // In memory element [i, j, k] is at i + 512*j + 512*512*k, so this is the last one in the array
  // as it is in the file.
  EXPECT_EQ(data[2 * 512 * 512 + 511 * 512 + 511], values.back());  // [511, 511, 2]

  // Both children start as copies of the same parent, whose own memory counts in each. The
  // difference leaves what the reading added.
  const long idle = childPeakKiB([] {});
  const long reading = childPeakKiB([&] { qzrun::readNpy(path("four.npy")); });
  const long dataKiB = static_cast<long>(values.size() * 2 / 1024);
  // The data are 786432 * 2 bytes, 1536 KiB, so the limit is 3072 + 8192 = 11264 KiB: twice the
  // data plus a fixed allowance for pieces and threads.
  EXPECT_LT(reading - idle, 2 * dataKiB + 8 * 1024) << "KiB beyond an idle child";
}

// A writer that cannot write says so: /dev/full takes nothing.
TEST(QzrunNpyWriteTest, FullDeviceIsAnError) {
  const qz::ArrayPtr array = qz::makeArray(qzDOUBLE_CLASS, {300, 300});
  try {
    // The device opens normally and fails only when bytes are written, so the error must come from
    // checking the writes and not from the open.
    qzrun::writeNpy("/dev/full", array.get());
    ADD_FAILURE() << "the write was not refused";
  } catch (const qzrun::FileError& error) {
    EXPECT_EQ(error.access(), qzrun::FileAccess::write);
    EXPECT_EQ(error.path(), "/dev/full");
    // The system's own text for the failure. The error code has to be kept until the message is
    // made, or a later call could replace it.
    EXPECT_EQ(error.reason(), "No space left on device");
  }
}

// Complex and char data go out a piece at a time: more than one piece,
// checked against the interleaving worked out here, and read back.
TEST(QzrunNpyWriteTest, WritesConvertedDataOfManyPieces) {
  // The chars below are three times as many, 450003 units of four bytes or about 1.8 MB, so both
  // arrays need more than one piece.
  const qzSize64 count = 150001;  // 2.3 MB of complex128 pairs
  const qz::ArrayPtr complex = qz::makeArray(qzDOUBLE_CLASS, {count, 1}, qzCOMPLEX);
  const qz::ArrayPtr chars = qz::makeArray(qzCHAR_CLASS, {1, 3 * count});
  std::vector<double> pairs;
  std::vector<std::uint32_t> units;
  for (qzSize64 i = 0; i < count; ++i) {
    qz::dataOf<double>(complex.get())[i] = static_cast<double>(i);
    qz::imagOf<double>(complex.get())[i] = -0.5 * static_cast<double>(i);
    // The expected file data are built one pair at a time, real before imaginary, independently of
    // how the writer cuts its pieces.
    pairs.insert(pairs.end(), {static_cast<double>(i), -0.5 * static_cast<double>(i)});
  }
  for (qzSize64 i = 0; i < 3 * count; ++i) {
    // The values wrap at 65536 and so run through the char range several times. The same wrapped
    // number is widened to 32 bits for the expected data.
    qz::dataOf<std::uint16_t>(chars.get())[i] = static_cast<std::uint16_t>(i * 7);
    units.push_back(static_cast<std::uint16_t>(i * 7));
  }
  for (const auto& [array, data] :
       {std::pair{complex.get(), bytesOf(pairs)}, std::pair{chars.get(), bytesOf(units)}}) {
    const std::string bytes = qzrun::formatNpy(array);
    // The data are compared with the end of the file, so the header's length need not be known.
    // The size is checked first because the subtraction would wrap if the file were the shorter
    // one.
    EXPECT_TRUE(bytes.size() > data.size() &&
                bytes.compare(bytes.size() - data.size(), data.size(), data) == 0);
    const qz::ArrayPtr back = qzrun::parseNpy(bytes, "back.npy");
    // Writing the array that was read must give the same file again, header included, which covers
    // class, dimensions and both parts in one comparison.
    EXPECT_EQ(qzrun::formatNpy(back.get()), bytes);
  }
}

}  // namespace
