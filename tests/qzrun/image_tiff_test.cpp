// TIFF files written by libtiff itself read as libtiff gives them: byte
// order, tiles, planes, orientation, min-is-white and pages.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "arguments.h"
#include "image.h"
#include "image_fixtures.h"
#include "moduletest.h"
#include "rows.h"
#include "values.h"

namespace {

using qztest::operator<<;
using qzimagetest::backwards;
using qzimagetest::compressed;
using qzimagetest::Dims;
using qzimagetest::floating;
using qzimagetest::minIsWhite;
using qzimagetest::reasonOf;
using qzimagetest::refusalOf;
using qzimagetest::separate;
using qzimagetest::tempPath;
using qzimagetest::TiffFixture;
using qzimagetest::tiffOf;
using qzimagetest::tiffValues;
using qzimagetest::tiled;
using qzimagetest::writeLibraryTiff;
using qzruntest::RowName;
using qzruntest::sameValues;
using qzruntest::valuesOf;

// The eight orientations of a 2 x 3 image whose stored rows are 1 2 3 and
// 4 5 6, as the picture is displayed (worked by hand from the tag's
// definition), in column-major order.
TEST(TiffFiles, EveryOrientationReadsAsThePictureIsDisplayed) {
  struct Shown {
    std::uint16_t orientation;
    Dims dims;
    std::vector<double> columnMajor;
  };
  const Shown cases[] = {
      {1, {2, 3}, {1, 4, 2, 5, 3, 6}},  // 1 2 3 / 4 5 6
      {2, {2, 3}, {3, 6, 2, 5, 1, 4}},  // 3 2 1 / 6 5 4
      {3, {2, 3}, {6, 3, 5, 2, 4, 1}},  // 6 5 4 / 3 2 1
      {4, {2, 3}, {4, 1, 5, 2, 6, 3}},  // 4 5 6 / 1 2 3
      {5, {3, 2}, {1, 2, 3, 4, 5, 6}},  // 1 4 / 2 5 / 3 6
      {6, {3, 2}, {4, 5, 6, 1, 2, 3}},  // 4 1 / 5 2 / 6 3
      {7, {3, 2}, {6, 5, 4, 3, 2, 1}},  // 6 3 / 5 2 / 4 1
      {8, {3, 2}, {3, 2, 1, 6, 5, 4}},  // 3 6 / 2 5 / 1 4
  };
  for (const Shown& shown : cases) {
    const std::string path = tempPath("orientation" + std::to_string(shown.orientation) + ".tif");
    TiffFixture f;
    f.orientation = shown.orientation;
    f.values = {1, 2, 3, 4, 5, 6};
    writeLibraryTiff(path, {f});
    qz::ArrayPtr image = qzrun::readImage(path);
    EXPECT_EQ(qz::dimsOf(image.get()), shown.dims) << "orientation " << shown.orientation;
    EXPECT_TRUE(sameValues(valuesOf(image.get()), shown.columnMajor))
        << "orientation " << shown.orientation;
  }
}

TiffFixture palette(TiffFixture f) {
  f.photometric = PHOTOMETRIC_PALETTE;
  return f;
}
TiffFixture withAlpha(TiffFixture f, std::uint16_t kind) {
  f.photometric = f.samples == 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
  f.extraSamples = {kind};
  return f;
}
TiffFixture lsbFirst(TiffFixture f) {
  f.fillOrder = FILLORDER_LSB2MSB;
  return f;
}

struct TiffCase {
  std::string name;
  TiffFixture fixture;
};

class TiffRead : public ::testing::TestWithParam<TiffCase> {};

TEST_P(TiffRead, GivesTheValuesLibtiffWroteAsDisplayed) {
  const TiffCase& c = GetParam();
  const std::string path = tempPath(c.name + ".tif");
  writeLibraryTiff(path, {c.fixture});
  const TiffFixture& f = c.fixture;
  qz::ArrayPtr image = qzrun::readImage(path);
  Dims dims = f.orientation >= 5 ? Dims{f.width, f.height} : Dims{f.height, f.width};
  if (f.samples > 1) dims.push_back(f.samples);
  EXPECT_EQ(qz::dimsOf(image.get()), dims);
  EXPECT_TRUE(sameValues(valuesOf(image.get()), tiffValues(f)));
}

// Every orientation of a non-square RGB image in strips of 2 rows (the last
// one short), interleaved and plane by plane, in tiles with ragged edges;
// compressed strips; min-is-white inverted, never read raw; strips that
// follow one another in the file over several blocks of rows, and strips
// stored last first, which cannot be read as one run.
INSTANTIATE_TEST_SUITE_P(
    Layouts, TiffRead,
    ::testing::Values(
        TiffCase{"Rgb16TopLeft", tiffOf(5, 7, 3, 16, 1)},
        TiffCase{"Rgb16TopRight", tiffOf(5, 7, 3, 16, 2)},
        TiffCase{"Rgb16BottomRight", tiffOf(5, 7, 3, 16, 3)},
        TiffCase{"Rgb16BottomLeft", tiffOf(5, 7, 3, 16, 4)},
        TiffCase{"Rgb16LeftTop", tiffOf(5, 7, 3, 16, 5)},
        TiffCase{"Rgb16RightTop", tiffOf(5, 7, 3, 16, 6)},
        TiffCase{"Rgb16RightBottom", tiffOf(5, 7, 3, 16, 7)},
        TiffCase{"Rgb16LeftBottom", tiffOf(5, 7, 3, 16, 8)},
        TiffCase{"Rgb8PlanesRightTop", separate(tiffOf(5, 7, 3, 8, 6))},
        TiffCase{"Gray8PlanesLeftBottom", separate(tiffOf(4, 3, 1, 8, 8))},
        TiffCase{"Gray16TiledRagged", tiled(tiffOf(20, 37, 1, 16))},
        TiffCase{"Rgb8TiledRightBottom", tiled(tiffOf(20, 37, 3, 8, 7))},
        TiffCase{"Rgb16TiledPlanes", tiled(separate(tiffOf(33, 17, 3, 16)))},
        TiffCase{"SingleTiled", tiled(floating(tiffOf(18, 18, 1, 32)))},
        TiffCase{"DoubleRgbTopRight", floating(tiffOf(3, 4, 3, 64, 2))},
        TiffCase{"Gray16Deflate", compressed(tiffOf(300, 9, 1, 16), COMPRESSION_ADOBE_DEFLATE)},
        TiffCase{"Rgb8Lzw", compressed(tiffOf(9, 5, 3, 8, 5), COMPRESSION_LZW)},
        TiffCase{"Gray8PackBitsTiled",
                 tiled(compressed(tiffOf(17, 17, 1, 8), COMPRESSION_PACKBITS))},
        TiffCase{"Gray16ManyBlocks", tiffOf(600, 5, 1, 16)},
        TiffCase{"Gray16StripsBackwards", backwards(tiffOf(9, 5, 1, 16))},
        TiffCase{"Rgb8PlanesBackwards", backwards(separate(tiffOf(5, 7, 3, 8)))},
        TiffCase{"Gray8MinIsWhite", minIsWhite(tiffOf(3, 4, 1, 8))},
        TiffCase{"Gray16MinIsWhiteRotated", minIsWhite(tiffOf(3, 4, 1, 16, 6))},
        // Samples of 1, 2 and 4 bits a byte each, as stored;
        // min-is-white turned within their own range.
        TiffCase{"Bilevel", tiffOf(3, 13, 1, 1)},
        TiffCase{"BilevelMinIsWhite", minIsWhite(tiffOf(3, 13, 1, 1))},
        TiffCase{"BilevelFax", compressed(minIsWhite(tiffOf(5, 21, 1, 1)), COMPRESSION_CCITTFAX4)},
        TiffCase{"Gray2Rotated", tiffOf(4, 9, 1, 2, 6)},
        TiffCase{"Gray4MinIsWhite", minIsWhite(tiffOf(4, 5, 1, 4))},
        TiffCase{"Gray4Tiled", tiled(tiffOf(20, 37, 1, 4))},
        TiffCase{"Bilevel8Lsb", lsbFirst(tiffOf(3, 13, 1, 1))},
        TiffCase{"Palette4", palette(tiffOf(3, 5, 1, 4))},
        TiffCase{"Palette8Lzw", compressed(palette(tiffOf(3, 5, 1, 8)), COMPRESSION_LZW)},
        TiffCase{"Palette16", palette(tiffOf(3, 5, 1, 16))},
        // One extra sample, given as stored (associated alpha
        // stays premultiplied).
        TiffCase{"GrayAlpha8", withAlpha(tiffOf(3, 5, 2, 8), EXTRASAMPLE_UNASSALPHA)},
        TiffCase{"GrayAlpha16Planes",
                 separate(withAlpha(tiffOf(3, 5, 2, 16), EXTRASAMPLE_ASSOCALPHA))},
        TiffCase{"Rgba8", withAlpha(tiffOf(3, 5, 4, 8), EXTRASAMPLE_ASSOCALPHA)},
        TiffCase{"Rgba16Tiled", tiled(withAlpha(tiffOf(20, 17, 4, 16), EXTRASAMPLE_UNASSALPHA))},
        TiffCase{"RgbExtra8", withAlpha(tiffOf(3, 5, 4, 8), EXTRASAMPLE_UNSPECIFIED)}),
    RowName());

TEST(TiffFiles, BigEndianFilesReadAsLittleEndianOnes) {
  const TiffFixture f = tiffOf(4, 5, 3, 16);
  const std::string path = tempPath("bigendian.tif");
  writeLibraryTiff(path, {f}, "wb");
  EXPECT_TRUE(sameValues(valuesOf(qzrun::readImage(path).get()), tiffValues(f)));
}

// Min-is-white stores black as the largest value: read raw, a picture
// would come in as its negative.
TEST(TiffFiles, MinIsWhiteIsNeverReadRaw) {
  TiffFixture f = minIsWhite(tiffOf(1, 3, 1, 8));
  f.values = {0, 100, 255};
  const std::string path = tempPath("miniswhite.tif");
  writeLibraryTiff(path, {f});
  EXPECT_TRUE(sameValues(valuesOf(qzrun::readImage(path).get()), {255, 155, 0}));
}

TEST(TiffFiles, APageIsChosenByItsNumberAndOtherwiseRefused) {
  const std::string path = tempPath("pages.tif");
  const std::vector<TiffFixture> pages = {tiffOf(2, 3, 1, 8), tiffOf(4, 1, 3, 16, 6),
                                          tiffOf(1, 2, 1, 16)};
  writeLibraryTiff(path, pages);
  const std::string refusal = reasonOf([&] { qzrun::readImage(path); });
  EXPECT_NE(refusal.find("has 3 pages"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find(path + "[N], N from 0 to 2"), std::string::npos) << refusal;
  // qzrun names the file in front of every file error; the reader must not again.
  EXPECT_EQ(refusal.find("'" + path + "'"), std::string::npos) << refusal;
  for (std::size_t page = 0; page < pages.size(); ++page) {
    const std::string argument = path + "[" + std::to_string(page) + "]";
    // Through the argument dispatch, which must see the .tif behind the selector.
    qz::ArrayPtr image = qzrun::loadArgument(argument);
    EXPECT_TRUE(sameValues(valuesOf(image.get()), tiffValues(pages[page]))) << argument;
  }
  const std::string noPage = reasonOf([&] { qzrun::readImage(path + "[3]"); });
  EXPECT_NE(noPage.find("there is no page 3"), std::string::npos) << noPage;
  EXPECT_EQ(noPage.find("'" + path + "'"), std::string::npos) << noPage;
  EXPECT_NE(refusalOf([&] { qzrun::loadArgument(path + "[one]"); }).find("counted from 0"),
            std::string::npos);
}

TEST(TiffFiles, TheOnlyPageOfAFileMayBeChosen) {
  const std::string path = tempPath("onepage.tif");
  writeLibraryTiff(path, {tiffOf(2, 3, 1, 8)});
  EXPECT_TRUE(
      sameValues(valuesOf(qzrun::readImage(path + "[0]").get()), tiffValues(tiffOf(2, 3, 1, 8))));
  EXPECT_NE(refusalOf([&] { qzrun::readImage(path + "[1]"); }).find("has 1 page"),
            std::string::npos);
}

}  // namespace
