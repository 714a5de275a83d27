// Work split over threads, run through qzrun as a user runs it: each array
// sized at and around the boundaries of one split (its page, its band, its
// part), each call made with thread counts from one to more than the cores,
// and every element of the result checked against a value worked out from
// the element's index alone, never only against another run.
#include <gtest/gtest.h>

#if QZRUN_IMAGES
#include <tiffio.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qzrun_fixture.h"
#include "values.h"

namespace {

using qzruntest::operator<<;
using qzruntest::Outcome;
using qzruntest::QzrunTest;
using qzruntest::slurp;

// The value of element i (in the file's order) of an input of count
// elements.
using Pattern = std::function<std::uint32_t(std::uint64_t i, std::uint64_t count)>;

// Neighbours differ and the pattern does not repeat at any power of two, so
// an element moved, dropped or doubled shows.
std::uint32_t mixed(std::uint64_t i, std::uint64_t) {
  return static_cast<std::uint32_t>((i * 7 + i / 251 + i / 65521) & 0xFFFF);
}

// Ones, the last element 200: the array a dropped end shows in.
std::uint32_t onesThen200(std::uint64_t i, std::uint64_t count) { return i + 1 == count ? 200 : 1; }

// Below 21846, so three times it is still a uint16.
std::uint32_t small(std::uint64_t i, std::uint64_t count) { return mixed(i, count) % 21846; }

// The result's element k (of count, column-major) from the input's element
// at the same place, as the module's rule gives it.
using Rule =
    std::function<std::uint32_t(std::uint32_t value, std::uint64_t k, std::uint64_t count)>;

std::uint32_t same(std::uint32_t v, std::uint64_t, std::uint64_t) { return v; }

// lutquot by 2: v / 2 rounded halves up.
std::uint32_t halved(std::uint32_t v, std::uint64_t, std::uint64_t) { return (v + 1) / 2; }

// lutprod by [1 2 3]: each third of the elements, a plane, by its factor.
std::uint32_t timesPlane(std::uint32_t v, std::uint64_t k, std::uint64_t count) {
  return v * static_cast<std::uint32_t>(k / (count / 3) + 1);
}

enum class Input { npy, tiff };

struct SplitCase {
  std::string name;
  int elementBytes;  // 1: uint8, 2: uint16
  std::vector<qzSize64> shape;
  bool fortran;  // the input file's order; a TIFF's is C order
  // The call; "in.npy" (or "in.tif") is the input, "ones.npy" an array of
  // ones like it.
  std::vector<std::string> call;
  Rule rule;
  Pattern pattern = mixed;
  Input input = Input::npy;
  std::string environment = "";  // NAME=VALUE for qzrun, or none
  std::uint32_t rowsPerStrip = 0;
};

qzSize64 countOf(const SplitCase& c) {
  qzSize64 count = 1;
  for (const qzSize64 d : c.shape) count *= d;
  return count;
}

std::uint32_t masked(const SplitCase& c, std::uint32_t v) {
  return v & (c.elementBytes == 1 ? 0xFFu : 0xFFFFu);
}

// The elements of the input in the file's order, little-endian.
std::string dataOf(const SplitCase& c, const Pattern& pattern) {
  const qzSize64 count = countOf(c);
  std::string data(static_cast<std::size_t>(count) * c.elementBytes, '\0');
  for (qzSize64 i = 0; i < count; ++i) {
    const std::uint32_t v = masked(c, pattern(i, count));
    if (c.elementBytes == 1) {
      data[i] = static_cast<char>(v);
    } else {
      const auto v16 = static_cast<std::uint16_t>(v);
      std::memcpy(&data[2 * i], &v16, 2);
    }
  }
  return data;
}

std::string npyOf(const SplitCase& c, const Pattern& pattern) {
  std::string shape;
  for (const qzSize64 d : c.shape) shape += std::to_string(d) + ", ";
  return qzruntest::npyFile(std::string("{'descr': '") + (c.elementBytes == 1 ? "|u1" : "<u2") +
                                "', 'fortran_order': " + (c.fortran ? "True" : "False") +
                                ", 'shape': (" + shape + "), }",
                            dataOf(c, pattern));
}

#if QZRUN_IMAGES
// An uncompressed TIFF of the case's shape (rows, columns, and 3 samples
// when there is a third side), strips one after another, written by
// libtiff.
void writeTiff(const std::string& path, const SplitCase& c) {
  const std::string data = dataOf(c, c.pattern);
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  const auto height = static_cast<std::uint32_t>(c.shape[0]);
  const auto width = static_cast<std::uint32_t>(c.shape[1]);
  const std::uint16_t samples = c.shape.size() > 2 ? 3 : 1;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(8 * c.elementBytes));
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, c.rowsPerStrip);
  const std::size_t rowBytes = std::size_t{width} * samples * c.elementBytes;
  for (std::uint32_t first = 0, strip = 0; first < height; first += c.rowsPerStrip, ++strip) {
    const std::uint32_t rows = std::min(c.rowsPerStrip, height - first);
    std::string bytes = data.substr(first * rowBytes, rows * rowBytes);
    ASSERT_EQ(TIFFWriteEncodedStrip(t, strip, bytes.data(), static_cast<tmsize_t>(bytes.size())),
              static_cast<tmsize_t>(bytes.size()));
  }
  TIFFClose(t);
}
#endif

// The thread counts every case runs with: one, a few around the small
// counts, a prime, and more than the processors this machine has.
std::vector<int> threadCounts() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const std::set<int> counts = {1, 2, 3, 4, 7, cores + 3};
  return {counts.begin(), counts.end()};
}

// The result's elements, column-major as qzrun writes them, worked out from
// the index alone: where element k lies in the input file, the pattern's
// value there, the rule applied.
std::vector<std::uint32_t> expectedOf(const SplitCase& c) {
  const qzSize64 count = countOf(c);
  std::vector<std::uint32_t> expected(static_cast<std::size_t>(count));
  std::vector<qzSize64> index(c.shape.size(), 0);
  for (qzSize64 k = 0; k < count; ++k) {
    qzSize64 fileIndex = k;
    if (!c.fortran) {
      fileIndex = 0;
      for (std::size_t axis = 0; axis < c.shape.size(); ++axis) {
        fileIndex = fileIndex * c.shape[axis] + index[axis];
      }
    }
    expected[k] = c.rule(masked(c, c.pattern(fileIndex, count)), k, count);
    for (std::size_t axis = 0; axis < index.size() && ++index[axis] == c.shape[axis]; ++axis) {
      index[axis] = 0;
    }
  }
  return expected;
}

class Splits : public QzrunTest, public ::testing::WithParamInterface<SplitCase> {
 protected:
  // Checks a .npy file qzrun wrote: Fortran order, the input's element
  // type, and every element as expected.
  void expectResult(const std::vector<std::uint32_t>& expected, int size,
                    const std::string& written, const std::string& where) {
    ASSERT_GE(written.size(), 10u) << where;
    const std::size_t headerLength =
        static_cast<unsigned char>(written[8]) | static_cast<unsigned char>(written[9]) << 8;
    const std::string header = written.substr(10, headerLength);
    ASSERT_NE(header.find("'fortran_order': True"), std::string::npos) << header;
    ASSERT_NE(header.find(size == 1 ? "'|u1'" : "'<u2'"), std::string::npos) << header;
    ASSERT_EQ(written.size() - 10 - headerLength, expected.size() * size) << header << where;
    const char* data = written.data() + 10 + headerLength;
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < expected.size(); ++k) {
      std::uint32_t got = static_cast<unsigned char>(data[k]);
      if (size == 2) {
        std::uint16_t v16 = 0;
        std::memcpy(&v16, data + 2 * k, 2);
        got = v16;
      }
      if (got != expected[k] && wrong++ < 3) {
        ADD_FAILURE() << "element " << k << " is " << got << ", not " << expected[k] << where;
      }
    }
    EXPECT_EQ(wrong, 0u) << "elements wrong of " << expected.size() << where;
  }
};

// The rows this build can run: pixquot is built for 64-bit hosts alone, and
// TIFF inputs need a build with images.
std::vector<SplitCase> runnableHere(const std::vector<SplitCase>& rows) {
  std::vector<SplitCase> runnable;
  for (const SplitCase& c : rows) {
#ifdef QZRUN_NO_PIXQUOT
    if (c.call.front() == "pixquot") continue;
#endif
    if (c.input == Input::tiff && !QZRUN_IMAGES) continue;
    runnable.push_back(c);
  }
  return runnable;
}

TEST_P(Splits, EveryElementLandsWhereItsIndexSays) {
  const SplitCase& c = GetParam();
  if (c.input == Input::tiff) {
#if QZRUN_IMAGES
    writeTiff((folder_ / "in.tif").string(), c);
#endif
  } else {
    write("in.npy", npyOf(c, c.pattern));
  }
  if (std::find(c.call.begin(), c.call.end(), "ones.npy") != c.call.end()) {
    write("ones.npy", npyOf(c, [](std::uint64_t, std::uint64_t) { return 1u; }));
  }
  const std::vector<std::uint32_t> expected = expectedOf(c);
  const std::vector<int> counts = threadCounts();
  for (const int threads : counts) {
    // The most threads are asked of the environment, the others of the
    // option that sets it.
    std::vector<std::string> words = {"QZ_NUM_THREADS=" + std::to_string(threads),
                                      qzruntest::qzrunPath};
    if (threads != counts.back())
      words = {qzruntest::qzrunPath, "--threads", std::to_string(threads)};
    if (!c.environment.empty()) words.insert(words.begin(), c.environment);
    words.insert(words.end(), c.call.begin(), c.call.end());
    words.insert(words.end(), {"-o", "out.npy"});
    const Outcome outcome = run(words, "", "", "env");
    const std::string where = " with " + std::to_string(threads) + " threads";
    ASSERT_EQ(outcome.status, 0) << outcome.err << where;
    expectResult(expected, c.elementBytes, slurp(folder_ / "out.npy"), where);
  }
}

// The .npy reader takes data already in the array's order (1-D or Fortran)
// straight from the file, in parts of at least 2 MiB on 4 KiB pages of the
// array: parts that fall on pages with bytes left over (the reported
// 8 MiB + 1 and 5 x 838861 uint16), exactly on them, and a prime.
//
// The reordering of C-order data moves pieces of 2 MiB of the file, each
// shared among the threads in bands of whole tiles (256 rows of elements of
// up to 8 bytes, 64 bytes of each row) once it holds 512 KiB. Rows of a
// few elements are cut into bands of rows: 2731 tiles of rows in a piece of
// uint8 rows of 3, 820 in one of uint16 rows of 5, neither a multiple of
// the part counts, and a last piece shorter still. Long rows are cut into
// bands of columns: 65 tiles across rows of 4099, 97 across planes of 1031
// RGB uint16 pixels.
//
// The modules split over their threads in parts of at least 65536
// elements (pixquot) and 32768 (the table modules) on 64-element grains, up
// to four parts a thread: just below two parts, exactly two, three with a
// remainder, a prime count, more parts than threads; three planes split as
// one, a part crossing from one plane into the next; pixquot's kernels and
// its image functions alike.
//
// TIFF strips that follow one another in the file are placed straight from
// it, blocks of whole strips at a time, each block over the threads.
INSTANTIATE_TEST_SUITE_P(
    Qzrun, Splits,
    ::testing::ValuesIn(runnableHere(
        {SplitCase{"NpyPartsEndOneBytePastThePage",
                   1,
                   {8388609},
                   false,
                   {"pixquot", "in.npy", "ones.npy"},
                   same,
                   onesThen200},
         SplitCase{"PoolPartsOfTheKernels",
                   1,
                   {786433},
                   false,
                   {"pixquot", "in.npy", "ones.npy"},
                   same,
                   mixed,
                   Input::npy,
                   "SPRAX_OFFER=none"},
         SplitCase{"PoolPartsOfTheImageFunctions",
                   2,
                   {1048613},
                   false,
                   {"pixquot", "in.npy", "ones.npy"},
                   same},
         SplitCase{"NpyPartsFortranUint16", 2, {5, 838861}, true, {"lutprod", "in.npy", "1"}, same},
         SplitCase{"NpyPartsOnThePages", 1, {4194304}, false, {"{echo}", "in.npy"}, same},
         SplitCase{"NpyPartsPrime", 2, {3000017}, false, {"{echo}", "in.npy"}, same},
         SplitCase{
             "ReorderRowBandsUint8", 1, {699050 + 300001, 3}, false, {"{echo}", "in.npy"}, same},
         SplitCase{
             "ReorderRowBandsUint16", 2, {2 * 209715 + 4097, 5}, false, {"{echo}", "in.npy"}, same},
         SplitCase{"ReorderColumnBands", 1, {301, 4099}, false, {"{echo}", "in.npy"}, same},
         // A module that works element by element, called in pieces below
         // a 32-bit limit that the test lowers to 4099 elements: one short
         // of it, one past it, a dimension past it, planes whole in each
         // piece (1366 positions of three), two images.
         SplitCase{"PiecesOneBelowTheLimit",
                   2,
                   {4098},
                   false,
                   {"lutquot", "in.npy", "2"},
                   halved,
                   mixed,
                   Input::npy,
                   "QZ_TEST_32BIT_LIMIT=4099"},
         SplitCase{"PiecesOnePastTheLimit",
                   2,
                   {4100},
                   false,
                   {"lutquot", "in.npy", "2"},
                   halved,
                   mixed,
                   Input::npy,
                   "QZ_TEST_32BIT_LIMIT=4099"},
         SplitCase{"PiecesOfALongColumn",
                   2,
                   {1, 9001},
                   true,
                   {"lutquot", "in.npy", "2"},
                   halved,
                   mixed,
                   Input::npy,
                   "QZ_TEST_32BIT_LIMIT=4099"},
         SplitCase{"PiecesOfWholePlanes",
                   2,
                   {37, 59, 3},
                   true,
                   {"lutprod", "in.npy", "[1 2 3]"},
                   timesPlane,
                   small,
                   Input::npy,
                   "QZ_TEST_32BIT_LIMIT=4099"},
         SplitCase{"PiecesOfTwoImages",
                   2,
                   {3 * 4099 + 2},
                   false,
                   {"pixquot", "in.npy", "ones.npy"},
                   same,
                   mixed,
                   Input::npy,
                   "QZ_TEST_32BIT_LIMIT=4099"},
         SplitCase{"PoolPartsJustBelowTwoOfTheTables",
                   2,
                   {65535},
                   false,
                   {"lutquot", "in.npy", "2"},
                   halved},
         SplitCase{"PoolPartsExactlyTwoOfTheTables",
                   2,
                   {65536},
                   false,
                   {"lutquot", "in.npy", "2"},
                   halved},
         SplitCase{"PoolPartsJustBelowTwoOfTheKernels",
                   2,
                   {131071},
                   false,
                   {"pixquot", "in.npy", "ones.npy"},
                   same,
                   onesThen200,
                   Input::npy,
                   "SPRAX_OFFER=none"},
         SplitCase{"PoolPartsExactlyTwoOfTheImageFunctions",
                   2,
                   {131072},
                   false,
                   {"pixquot", "in.npy", "ones.npy"},
                   same},
         SplitCase{"PoolPartsJustBelowTwo", 2, {524287}, false, {"lutquot", "in.npy", "2"}, halved},
         SplitCase{"PoolPartsExactlyTwo", 2, {524288}, true, {"lutquot", "in.npy", "2"}, halved},
         SplitCase{
             "PoolPartsPrimeSides", 2, {1021, 1031}, true, {"lutquot", "in.npy", "2"}, halved},
         SplitCase{"PoolPartsAcrossPlanes",
                   2,
                   {509, 1031, 3},
                   false,
                   {"lutprod", "in.npy", "[1 2 3]"},
                   timesPlane,
                   small},
         SplitCase{"TiffStripsGray",
                   1,
                   {600, 4099},
                   false,
                   {"{echo}", "in.tif"},
                   same,
                   mixed,
                   Input::tiff,
                   "",
                   7},
         SplitCase{"TiffStripsRgb16",
                   2,
                   {300, 2053, 3},
                   false,
                   {"{echo}", "in.tif"},
                   same,
                   mixed,
                   Input::tiff,
                   "",
                   5}})),
    qzruntest::RowName());

}  // namespace
