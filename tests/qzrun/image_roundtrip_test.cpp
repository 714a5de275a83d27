// Images as arrays: round trips of every format, depth and shape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image.h"
#include "image_fixtures.h"
#include "image_shared.h"
#include "moduletest.h"
#include "rows.h"
#include "values.h"

namespace {

using qztest::operator<<;
using qzimagetest::Dims;
using qzimagetest::numbered;
using qzimagetest::sameArray;
using qzimagetest::tempPath;
using qzruntest::RowName;

// One row of the table below. The name and extension join into the temporary file's path, so a
// name has to be usable as a file name.
struct RoundTrip {
  const char* name;
  // Carries its own dot. writeImage gets no format argument, so this ending is all that tells it
  // PNG from TIFF; the ".tiff" and ".TIF" rows cover the longer and the upper-case spelling.
  const char* extension;
  qzClassID classID;
  // Rows, columns, then channels if there are any: {5, 7} is gray, {5, 7, 3} is the same size in
  // RGB.
  Dims dims;
};

class ImageRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(ImageRoundTrip, ReadsBackWhatItWrote) {
  const RoundTrip& c = GetParam();
  const std::string path = tempPath(std::string(c.name) + c.extension);
  qz::ArrayPtr written = numbered(c.classID, c.dims);
  qzrun::writeImage(path, written.get());
  // The reader is given the path alone, so class and shape have to come back from the file itself,
  // not from the row.
  qz::ArrayPtr read = qzrun::readImage(path);
  EXPECT_TRUE(sameArray(written.get(), read.get()));
}

// 300 rows cross the reordering blocks of 256 rows and the strips.
INSTANTIATE_TEST_SUITE_P(
    FormatsDepthsShapes, ImageRoundTrip,
    ::testing::Values(RoundTrip{"png8gray", ".png", qzUINT8_CLASS, {5, 7}},
                      RoundTrip{"png8rgb", ".png", qzUINT8_CLASS, {5, 7, 3}},
                      RoundTrip{"png16gray", ".png", qzUINT16_CLASS, {300, 5}},
                      RoundTrip{"png16rgb", ".png", qzUINT16_CLASS, {3, 9, 3}},
                      RoundTrip{"png1x1", ".png", qzUINT8_CLASS, {1, 1}},
                      RoundTrip{"tif8gray", ".tif", qzUINT8_CLASS, {5, 7}},
                      RoundTrip{"tif8rgb", ".tiff", qzUINT8_CLASS, {5, 7, 3}},
                      RoundTrip{"tif16gray", ".tif", qzUINT16_CLASS, {300, 5}},
                      RoundTrip{"tif16rgb", ".TIF", qzUINT16_CLASS, {3, 9, 3}},
                      RoundTrip{"tifSingleGray", ".tif", qzSINGLE_CLASS, {4, 6}},
                      RoundTrip{"tifSingleRgb", ".tif", qzSINGLE_CLASS, {4, 6, 3}},
                      RoundTrip{"tifDoubleGray", ".tif", qzDOUBLE_CLASS, {6, 4}}),
    RowName());

}  // namespace

namespace {

// Compressed TIFF outputs read back by qzrun itself, through libtiff's
// decoders, for every class and codec; 300 rows of 16-bit RGB cross the
// compressed strips.
struct CompressedTrip {
  const char* name;
  qzClassID classID;
  Dims dims;
  qzrun::Compression compression;
};

// Holds no state; a suite of its own keeps this table's rows apart from those of ImageRoundTrip,
// whose parameter type has no codec.
class CompressedRoundTrip : public ::testing::TestWithParam<CompressedTrip> {};

TEST_P(CompressedRoundTrip, ReadsBackWhatItWrote) {
  const CompressedTrip& c = GetParam();
  const std::string path = tempPath(std::string(c.name) + ".tif");
  qz::ArrayPtr written = numbered(c.classID, c.dims);
  // Only the codec is set, so every other option keeps its default.
  qzrun::WriteOptions options;
  options.compression = c.compression;
  qzrun::writeImage(path, written.get(), options);
  qz::ArrayPtr read = qzrun::readImage(path);
  EXPECT_TRUE(sameArray(written.get(), read.get()));
}

// Not every pairing: each of the four classes appears at least once and each of the three codecs
// twice. The zstd RGB row is the largest, 300 x 70 x 3 samples of 2 bytes, or 126000 bytes.
INSTANTIATE_TEST_SUITE_P(
    ClassesCodecs, CompressedRoundTrip,
    ::testing::Values(
        CompressedTrip{"uint8GrayDeflate", qzUINT8_CLASS, {5, 7}, qzrun::Compression::deflate},
        CompressedTrip{"uint8RgbaLzw", qzUINT8_CLASS, {9, 5, 4}, qzrun::Compression::lzw},
        CompressedTrip{"uint16RgbZstd", qzUINT16_CLASS, {300, 70, 3}, qzrun::Compression::zstd},
        CompressedTrip{"uint16GrayLzw", qzUINT16_CLASS, {300, 5}, qzrun::Compression::lzw},
        CompressedTrip{"singleRgbDeflate", qzSINGLE_CLASS, {4, 6, 3}, qzrun::Compression::deflate},
        CompressedTrip{"doubleGrayZstd", qzDOUBLE_CLASS, {6, 4}, qzrun::Compression::zstd}),
    RowName());

// Classic TIFF addresses 4 GiB; a file that could pass it is BigTIFF, and
// no smaller one.
struct BigCase {
  const char* name;
  // Each side fits in 32 bits but their product need not: 65536 x 65536 is 2^32, which would wrap
  // to 0 in 32-bit arithmetic.
  std::uint32_t height;
  std::uint32_t width;
  qzrun::Compression compression;
  bool big;
};

class BigTiffChoice : public ::testing::TestWithParam<BigCase> {};

// The choice is asked for from the geometry and codec alone, with no array or path, so sizes
// around 4 GiB need no samples in memory and no file on disk.
TEST_P(BigTiffChoice, OnlyFilesThatCouldPass4GiB) {
  const BigCase& c = GetParam();
  qzrun::Geometry geometry;
  geometry.height = c.height;
  geometry.width = c.width;
  geometry.channels = 1;
  // With one channel of one byte, height times width is the sample size in bytes: 65535 x 65000 is
  // 4259775000, about 35 MB under 2^32.
  geometry.classID = qzUINT8_CLASS;
  EXPECT_EQ(qzrun::writesBigTiff(geometry, c.compression), c.big);
}

// The rows sit on both sides of each codec's limit. LZW at 12 bits a byte turns 3 GiB into 4.5 and
// 2 GiB into 3. The 65000 x 65536 deflate row is under 4 GiB of samples yet expects BigTIFF, as
// deflate can grow data slightly. The tall row has 2000000000 one-byte rows: a strip for each, at
// 8 table bytes, would add 16 GB, so false holds only if strips take many rows.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BigTiffChoice,
    ::testing::Values(BigCase{"small", 300, 257, qzrun::Compression::none, false},
                      BigCase{"halfAGibibyte", 16384, 32768, qzrun::Compression::none, false},
                      BigCase{"justUnder4GiB", 65535, 65000, qzrun::Compression::none, false},
                      // 4 GiB less 128 KiB of samples, and 512 KiB of strip tables.
                      BigCase{"tablesPass4GiB", 65535, 65535, qzrun::Compression::none, true},
                      BigCase{"exactly4GiB", 65536, 65536, qzrun::Compression::none, true},
                      BigCase{"tallAndThin", 2000000000, 1, qzrun::Compression::none, false},
                      BigCase{"deflateJustUnder", 63000, 65536, qzrun::Compression::deflate, false},
                      BigCase{"deflateWhereItCouldPass", 65000, 65536, qzrun::Compression::deflate,
                              true},
                      // LZW can spend 12 bits on a byte.
                      BigCase{"lzwAt3GiB", 49152, 65536, qzrun::Compression::lzw, true},
                      BigCase{"lzwAt2GiB", 32768, 65536, qzrun::Compression::lzw, false}),
    RowName());

}  // namespace
