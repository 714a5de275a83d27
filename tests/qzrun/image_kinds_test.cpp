// Image kinds beyond plain samples: palette colours on request, animated
// PNG frames, pages libtiff converts to RGB itself, ImageJ stacks, the
// direct strip path against libtiff's decoding, and what the writers say
// and take.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "arguments.h"
#include "image.h"
#include "image_fixtures.h"
#include "image_shared.h"
#include "moduletest.h"
#include "scratch.h"
#include "values.h"

namespace {

using qzimagetest::Dims;
using qzimagetest::numbered;
using qzimagetest::PngFixture;
using qzimagetest::pngOf;
using qzimagetest::pngValues;
using qzimagetest::refusalOf;
using qzimagetest::sameArray;
using qzimagetest::tempPath;
using qzimagetest::TiffFixture;
using qzimagetest::tiffOf;
using qzimagetest::tiffValues;
using qzimagetest::writeLibraryPng;
using qzimagetest::writeLibraryTiff;
using qzruntest::contains;
using qzruntest::sameValues;
using qzruntest::valuesOf;

// ---- palette colours ----

TEST(PaletteColours, RgbGivesEachIndexsColourAndPlainReadsGiveIndices) {
  const std::string png = tempPath("palette.png");
  PngFixture f = pngOf(3, 5, PNG_COLOR_TYPE_PALETTE, 2, PNG_INTERLACE_NONE);
  f.palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {100, 110, 120}};
  writeLibraryPng(png, f);
  // Filled in when the fixture came without bytes: 5 pixels of 2 bits take 10 bits, so 2 bytes a
  // row and 6 for the 3 rows. The fill has to match what went into the file, or the indices worked
  // out from it would be other ones.
  if (f.bytes.empty()) f.bytes = qzimagetest::numberedBytes(qzimagetest::pngRowBytes(f) * 3);
  const std::vector<double> indices = pngValues(f);
  // The expected colours lie plane by plane, all reds, then all greens, then all blues, each plane
  // in the order of the indices. With 15 pixels, the green of pixel 0 is element 15 and its blue
  // element 30. A 2-bit index is at most 3, so it stays within the four palette entries.
  std::vector<double> colours(indices.size() * 3);
  for (std::size_t p = 0; p < 3; ++p) {
    for (std::size_t k = 0; k < indices.size(); ++k) {
      const png_color& c = f.palette[static_cast<std::size_t>(indices[k])];
      colours[p * indices.size() + k] = p == 0 ? c.red : p == 1 ? c.green : c.blue;
    }
  }
  // The 2-bit indices come back in uint8 without being stretched to the full range: index 3 stays
  // 3, which is why the same values can serve as subscripts into the palette above.
  qz::ArrayPtr plain = qzrun::loadArgument(png);
  EXPECT_EQ(qzGetClassID(plain.get()), qzUINT8_CLASS);
  EXPECT_TRUE(sameValues(valuesOf(plain.get()), indices));
  qz::ArrayPtr rgb = qzrun::loadArgument("rgb:" + png);
  EXPECT_EQ(qzGetClassID(rgb.get()), qzUINT8_CLASS);
  EXPECT_EQ(qz::dimsOf(rgb.get()), (Dims{3, 5, 3}));
  EXPECT_TRUE(sameValues(valuesOf(rgb.get()), colours));
  // A class prefix converts the colours.
  qz::ArrayPtr wide = qzrun::loadArgument("double:rgb:" + png);
  EXPECT_EQ(qzGetClassID(wide.get()), qzDOUBLE_CLASS);
  EXPECT_TRUE(sameValues(valuesOf(wide.get()), colours));

  // TIFF colour maps hold 16 bits a component: given as they are.
  const std::string tif = tempPath("palette.tif");
  // Two rows of three 4-bit indices, given row by row: 0 15 3, then 7 15 0. The array is read down
  // the columns, which makes it 0 7 15 15 3 0.
  TiffFixture t = tiffOf(2, 3, 1, 4);
  t.photometric = PHOTOMETRIC_PALETTE;
  t.values = {0, 15, 3, 7, 15, 0};
  // A 4-bit palette has 16 entries. Red, green and blue follow different formulas, so swapped
  // components would show: index 7 gives 28000, 65528 and 1799. The largest red, 15 * 4000 =
  // 60000, still fits in 16 bits.
  for (std::uint16_t k = 0; k < 16; ++k) {
    t.colourMap.insert(t.colourMap.end(),
                       {static_cast<std::uint16_t>(k * 4000), static_cast<std::uint16_t>(65535 - k),
                        static_cast<std::uint16_t>(k * 257)});
  }
  writeLibraryTiff(tif, {t});
  qz::ArrayPtr map = qzrun::loadArgument("rgb:" + tif);
  EXPECT_EQ(qzGetClassID(map.get()), qzUINT16_CLASS);
  // Indices 0 7 15 15 3 0 in column-major order.
  const std::vector<double> expected = {0,     28000, 60000, 60000, 12000, 0,
                                        65535, 65528, 65520, 65520, 65532, 65535,
                                        0,     1799,  3855,  3855,  771,   0};
  EXPECT_TRUE(sameValues(valuesOf(map.get()), expected));
}

TEST(PaletteColours, AreRefusedWhereThereIsNoPaletteOrAnIndexLiesBeyondIt) {
  const std::string gray = tempPath("notpalette.png");
  writeLibraryPng(gray, pngOf(2, 3, PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_NONE));
  EXPECT_TRUE(contains(refusalOf([&] { qzrun::loadArgument("rgb:" + gray); }),
                       "rgb: takes palette (indexed-colour) images"));
  const std::string shortPalette = tempPath("shortpalette.png");
  PngFixture f = pngOf(2, 3, PNG_COLOR_TYPE_PALETTE, 8, PNG_INTERLACE_NONE);
  f.palette = {{1, 2, 3}, {4, 5, 6}};
  // Row by row this is 0 1 0, then 1 200 1. With 8-bit indices a pixel can name an entry that the
  // palette of two colours does not have, as 200 does here.
  f.bytes = {0, 1, 0, 1, 200, 1};
  writeLibraryPng(shortPalette, f);
  EXPECT_TRUE(contains(refusalOf([&] { qzrun::loadArgument("rgb:" + shortPalette); }),
                       "holds index 200, beyond its palette of 2 colours"));
  // The indices themselves are what the file holds.
  EXPECT_TRUE(sameValues(valuesOf(qzrun::loadArgument(shortPalette).get()), {0, 1, 1, 200, 0, 1}));
}

// ---- animated PNG ----

// A PNG with an acTL chunk declaring `frames` frames and holding `held`
// fcTL chunks (all of them, unless said); with firstIsImage, an fcTL before
// the image data makes the image frame 0, and the others follow the image
// data.
void writeAnimatedPng(const std::string& path, png_uint_32 frames, bool firstIsImage,
                      long held = -1) {
  PngFixture f = pngOf(2, 3, PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_NONE);
  // The sign is tested before the cast, because a negative count turned into std::size_t would
  // become a huge one.
  const std::size_t controls = held < 0 ? frames : static_cast<std::size_t>(held);
  f.chunks = qzimagetest::animation(frames, controls, firstIsImage);
  writeLibraryPng(path, f);
}

TEST(AnimatedPng, NeedsAFrameChosenAndGivesFrameZeroWhenItIsTheImage) {
  const std::string path = tempPath("anim.png");
  writeAnimatedPng(path, 3, true);
  EXPECT_TRUE(contains(refusalOf([&] { qzrun::readImage(path); }),
                       "animated, with 3 frames: choose one as " + path + "[N], N from 0 to 2"));
  const qz::ArrayPtr frame = qzrun::readImage(path + "[0]");
  // The two zeros are the values of PNG_COLOR_TYPE_GRAY and PNG_INTERLACE_NONE, so this is the
  // same fixture that writeAnimatedPng wrote.
  EXPECT_TRUE(sameValues(valuesOf(frame.get()), pngValues(pngOf(2, 3, 0, 8, 0))));
  EXPECT_TRUE(contains(refusalOf([&] { qzrun::readImage(path + "[1]"); }),
                       "frame 1 of an animated PNG is not read"));
  // An index past the declared count gets a different message from one that names an existing
  // frame: 1 lies within 0 to 2 and is said not to be read, while 3 does not exist.
  EXPECT_TRUE(contains(refusalOf([&] { qzrun::readImage(path + "[3]"); }), "no frame 3"));
  // An image outside the animation is no frame of it.
  writeAnimatedPng(path, 2, false);
  // The index is in range for two frames, but no fcTL precedes the image data, so the stored image
  // must not be handed out as frame 0.
  EXPECT_TRUE(contains(refusalOf([&] { qzrun::readImage(path + "[0]"); }),
                       "frame 0 of an animated PNG is not read"));
  // One frame is a plain image.
  writeAnimatedPng(path, 1, true);
  EXPECT_EQ(qz::dimsOf(qzrun::readImage(path).get()), (Dims{2, 3}));
  EXPECT_EQ(qz::dimsOf(qzrun::readImage(path + "[0]").get()), (Dims{2, 3}));
}

// ---- pages libtiff converts to RGB ----

struct Converted {
  std::string name;
  // Called with a file open for writing; it must leave the handle open, since the test closes it
  // afterwards.
  std::function<void(TIFF*)> write;  // tags and data of a 4 x 6 page
  // Must equal the orientation that write puts in the tag, because the expected array is turned by
  // this value and not by the one in the file.
  std::uint16_t orientation;
  std::vector<double> rgb;  // the stored rows' colours, row-major, 3 a pixel
  // The largest absolute difference allowed in a single sample, on the 0 to 255 scale; 0 asks for
  // an exact match.
  double tolerance;
};

// Sets up a 4 x 6 page of interleaved 8-bit samples. Four rows a strip is the whole height, so the
// callers write everything as strip 0: 24 pixels give 72 bytes with 3 samples and 96 with 4. A
// caller may set a tag again afterwards to replace the value given here.
void baseTags(TIFF* t, std::uint16_t samples, std::uint16_t photometric,
              std::uint16_t orientation) {
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 6);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 4);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
}

// A smooth picture, so that JPEG keeps it close.
std::vector<double> smooth() {
  std::vector<double> rgb;
  // Pixel k lies in row k / 6 and column k % 6. The last one, k = 23, is row 3 and column 5, with
  // the colour 110, 126, 148; neighbouring pixels differ by at most 2 in each component.
  for (int k = 0; k < 24; ++k) {
    rgb.insert(rgb.end(), {100.0 + 2 * (k % 6), 120.0 + 2 * (k / 6), 140.0 + (k % 6) + k / 6});
  }
  return rgb;
}

// Each value must lie within 0 to 255, as converting a double outside the range of unsigned char
// is undefined. Fractions are cut off, not rounded.
std::vector<unsigned char> bytesOf(const std::vector<double>& values) {
  return std::vector<unsigned char>(values.begin(), values.end());
}

class ConvertedPage : public ::testing::TestWithParam<Converted> {};

// YCbCr is converted either way; CMYK only when rgb: asks (its stored
// samples are read otherwise).
TEST_P(ConvertedPage, ReadsAsEightBitRgbAsDisplayed) {
  const Converted& c = GetParam();
  const std::string path = tempPath(c.name + ".tif");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  c.write(t);
  TIFFClose(t);
  // The expected array comes from a fixture with the same orientation whose samples are already
  // RGB, so tiffValues applies the turn and the column-major order, and the colour conversion is
  // the part left to compare.
  TiffFixture shown = tiffOf(4, 6, 3, 8, c.orientation);
  shown.values = c.rgb;
  const std::vector<double> expected = tiffValues(shown);
  // The second argument makes the request for RGB that the CMYK row depends on.
  const qz::ArrayPtr image = qzrun::readImage(path, true);
  EXPECT_EQ(qzGetClassID(image.get()), qzUINT8_CLASS);
  // Orientations 5 to 8 exchange rows and columns, so the stored 4 x 6 page is displayed as 6 x 4.
  EXPECT_EQ(qz::dimsOf(image.get()), c.orientation >= 5 ? (Dims{6, 4, 3}) : (Dims{4, 6, 3}));
  const std::vector<double> got = valuesOf(image.get());
  // The sizes must agree before the loop, which indexes expected by the length of got.
  ASSERT_EQ(got.size(), expected.size());
  double worst = 0;
  for (std::size_t k = 0; k < got.size(); ++k)
    worst = std::max(worst, std::abs(got[k] - expected[k]));
  EXPECT_LE(worst, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ConvertedPage,
    ::testing::Values(
        // Y alone when Cb and Cr are neutral: R = G = B = Y.
        Converted{"YCbCr",
                  [](TIFF* file) {
                    baseTags(file, 3, PHOTOMETRIC_YCBCR, 1);
                    // Without this tag, TIFF takes Cb and Cr as halved in both directions and the
                    // strip would be laid out in blocks. With 1, 1 each pixel has its own three
                    // samples, as the data below are arranged.
                    TIFFSetField(file, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
                    std::vector<unsigned char> data;
                    for (int k = 0; k < 24; ++k)
                      data.insert(data.end(), {static_cast<unsigned char>(10 * k), 128, 128});
                    TIFFWriteEncodedStrip(file, 0, data.data(), 72);
                  },
                  1,
                  [] {
                    std::vector<double> rgb;
                    for (int k = 0; k < 24; ++k)
                      rgb.insert(rgb.end(), {10.0 * k, 10.0 * k, 10.0 * k});
                    return rgb;
                  }(),
                  1},
        // With no black, each colour is the complement of its ink.
        Converted{"CmykRightTop",
                  [](TIFF* file) {
                    // Orientation 6 means that the first stored row is shown as the right-hand
                    // column and the first stored column as the top row.
                    baseTags(file, 4, PHOTOMETRIC_SEPARATED, 6);
                    std::vector<unsigned char> data;
                    for (int k = 0; k < 24; ++k) {
                      // Cyan, magenta, yellow and black of one pixel. Pixel 5 has the inks 5, 105,
                      // 205 and 0, which give the colour 250, 150, 50. The largest ink is 223, so
                      // nothing overflows a byte.
                      data.insert(data.end(), {static_cast<unsigned char>(k),
                                               static_cast<unsigned char>(100 + k),
                                               static_cast<unsigned char>(200 + k), 0});
                    }
                    TIFFWriteEncodedStrip(file, 0, data.data(), 96);
                  },
                  6,
                  [] {
                    std::vector<double> rgb;
                    for (int k = 0; k < 24; ++k)
                      rgb.insert(rgb.end(), {255.0 - k, 155.0 - k, 55.0 - k});
                    return rgb;
                  }(),
                  0},
        Converted{"JpegYCbCr",
                  [](TIFF* file) {
                    baseTags(file, 3, PHOTOMETRIC_YCBCR, 1);
                    // The compression has to be set before the two JPEG tags below, since libtiff
                    // knows those fields only once the JPEG codec has been chosen.
                    TIFFSetField(file, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
                    // JPEG codes blocks of 8 rows, so this replaces the 4 from baseTags; the
                    // page's four rows still make a single strip.
                    TIFFSetField(file, TIFFTAG_ROWSPERSTRIP, 8);
                    TIFFSetField(file, TIFFTAG_JPEGQUALITY, 100);
                    // With this mode libtiff takes RGB samples and converts them to YCbCr itself
                    // on writing, so the strip is handed over as plain RGB although the page is
                    // tagged YCbCr. The mode is a setting of the open handle and is not stored in
                    // the file.
                    TIFFSetField(file, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
                    std::vector<unsigned char> data = bytesOf(smooth());
                    TIFFWriteEncodedStrip(file, 0, data.data(), 72);
                  },
                  1, smooth(), 12}),
    qzruntest::RowName());

// ---- ImageJ stacks ----

TEST(ImageJStack, IsRefusedWithoutAPageAndGivesEachImageWithOne) {
  const std::string path = tempPath("stack.tif");
  constexpr std::uint32_t height = 4;
  constexpr std::uint32_t width = 5;
  constexpr std::size_t frameValues = height * width;
  // Three 16-bit frames, big-endian as ImageJ writes them, in one run of
  // data after the first page's strip.
  std::vector<unsigned char> data;
  // All 60 samples count on through the three frames, so a frame taken from the wrong offset gives
  // wrong values. The last one is 59 * 1000 + 7 = 59007, which still fits in 16 bits.
  for (std::size_t k = 0; k < 3 * frameValues; ++k) {
    const auto value = static_cast<std::uint16_t>(k * 1000 + 7);
    data.insert(data.end(),
                {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value & 0xFF)});
  }
  // In a libtiff mode string the b stands for big-endian, not for binary as it does in fopen.
  TIFF* t = TIFFOpen(path.c_str(), "wb");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
  // The tags describe a single 4 x 5 page; the number of images is stated in this text alone.
  TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, "ImageJ=1.54f\nimages=3\nslices=3\nloop=false\n");
  // A raw write puts the bytes in the file as they are, without swapping, hence the high byte
  // first in the loop above. It stores 120 bytes in a strip whose page needs 40, and the other 80
  // are frames 1 and 2.
  TIFFWriteRawStrip(t, 0, data.data(), static_cast<tmsize_t>(data.size()));
  TIFFClose(t);
  EXPECT_TRUE(contains(
      refusalOf([&] { qzrun::readImage(path); }),
      "3 images in one page (an ImageJ stack): choose one as " + path + "[N], N from 0 to 2"));
  for (std::size_t frame = 0; frame < 3; ++frame) {
    std::vector<double> expected(frameValues);
    for (std::size_t r = 0; r < height; ++r) {
      for (std::size_t c = 0; c < width; ++c) {
        // The subscript runs down the columns, the value along the stored rows. For frame 1, row
        // 2, column 3, element 14 must hold sample 20 + 10 + 3 = 33, which is 33007.
        expected[c * height + r] = (frame * frameValues + r * width + c) * 1000 + 7;
      }
    }
    const qz::ArrayPtr image = qzrun::readImage(path + "[" + std::to_string(frame) + "]");
    EXPECT_TRUE(sameValues(valuesOf(image.get()), expected)) << "image " << frame;
  }
  EXPECT_TRUE(contains(refusalOf([&] { qzrun::readImage(path + "[3]"); }), "no page 3"));
}

// ---- what the file is ----

TEST(TiffMessages, SayWhatTheFileLacks) {
  const std::string path = tempPath("nophotometric.tif");
  // Every tag that describes the layout is set except the photometric one, so the refusal can be
  // about that alone.
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 3);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  unsigned char pixels[18] = {};
  TIFFWriteEncodedStrip(t, 0, pixels, sizeof pixels);
  TIFFClose(t);
  EXPECT_TRUE(contains(refusalOf([&] { qzrun::readImage(path); }), "no Photometric tag"));

  const std::string empty = tempPath("empty.tif");
  t = TIFFOpen(empty.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 0);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 5);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  // Writes the directory without any strip, since an image of no width has no pixels to store. The
  // message then gives the width first, as 0 x 5, unlike the array sizes, which start with the
  // rows.
  TIFFWriteDirectory(t);
  TIFFClose(t);
  EXPECT_TRUE(
      contains(refusalOf([&] { qzrun::readImage(empty); }), "the TIFF image is empty (0 x 5)"));
}

// ---- the direct strip path against libtiff's decoding ----

// Uncompressed strips in either byte order and bit order, of every sample
// class, interleaved or in planes, in strips of 1 row, 3 rows (the last
// short) or one, in file order or last first, in the stored orientation or
// turned: the array is the one the values written stand for, whether the
// strips are read straight from the file or through libtiff.
using DirectCase = std::tuple<const char*, int, std::uint16_t, std::uint32_t, std::uint16_t>;

class DirectStrips : public ::testing::TestWithParam<DirectCase> {};

TEST_P(DirectStrips, GiveWhatLibtiffDecodes) {
  // kind selects the sample class in the order of the names in directName: 0 uint8, 1 uint16, 2
  // single, 3 double.
  const auto [mode, kind, planar, rowsPerStrip, fillOrder] = GetParam();
  for (const bool backwards : {false, true}) {
    for (const std::uint16_t orientation : {1, 6}) {
      // Seven rows make strips of 3, 3 and 1 rows when rowsPerStrip is 3, and stored in planes
      // that is nine strips in all. The height, width and sample count differ, so mixing up two of
      // them changes the result.
      TiffFixture f = tiffOf(7, 5, 3,
                             kind == 0   ? 8
                             : kind == 1 ? 16
                             : kind == 2 ? 32
                                         : 64,
                             orientation);
      // The 32-bit and 64-bit samples are turned into floating point; the narrower kinds stay
      // integers.
      if (kind >= 2) f = qzimagetest::floating(f);
      f.planar = planar;
      f.rowsPerStrip = rowsPerStrip;
      f.fillOrder = fillOrder;
      // Strips written last first have falling offsets in the file, so a reader that takes them to
      // follow one another would put rows in the wrong place.
      f.stripsBackwards = backwards;
      const std::string path = tempPath("direct.tif");
      writeLibraryTiff(path, {f}, mode);
      const qz::ArrayPtr image = qzrun::readImage(path);
      // The reference is worked out from the fixture's own values, so an error shared by both ways
      // of reading would still show.
      EXPECT_TRUE(sameValues(valuesOf(image.get()), tiffValues(f)))
          << (backwards ? "strips last first, " : "") << "orientation " << orientation;
    }
  }
}

// GoogleTest needs names that are unique and made of letters, digits and underscores, so every
// part of the tuple goes into the name: "wb", 1, separate planes, 3 and LSB first give
// BigUint16PlanesRows3LsbFirst. The mode is wrapped in std::string to compare its text, not its
// address. Plain "w" writes in the byte order of the machine.
std::string directName(const ::testing::TestParamInfo<DirectCase>& row) {
  const char* kinds[] = {"Uint8", "Uint16", "Single", "Double"};
  return std::string(std::string(std::get<0>(row.param)) == "wb" ? "Big" : "Little") +
         kinds[std::get<1>(row.param)] +
         (std::get<2>(row.param) == PLANARCONFIG_SEPARATE ? "Planes" : "Interleaved") + "Rows" +
         std::to_string(std::get<3>(row.param)) +
         (std::get<4>(row.param) == FILLORDER_LSB2MSB ? "LsbFirst" : "MsbFirst");
}

// The values combine to 2 * 4 * 2 * 3 * 2 = 96 tests, and each one writes and reads four files,
// for both strip orders and both orientations.
INSTANTIATE_TEST_SUITE_P(
    Tags, DirectStrips,
    ::testing::Combine(::testing::Values("w", "wb"), ::testing::Values(0, 1, 2, 3),
                       ::testing::Values(PLANARCONFIG_CONTIG, PLANARCONFIG_SEPARATE),
                       ::testing::Values(1U, 3U, 7U),
                       ::testing::Values(FILLORDER_MSB2LSB, FILLORDER_LSB2MSB)),
    directName);

// ---- writing ----

TEST(ImageWrites, TakeAlphaPlanesAndAnyWidthPngAllows) {
  for (const char* extension : {".png", ".tif"}) {
    // Two planes are gray with alpha and four are RGB with alpha.
    for (const qzSize64 planes : {2, 4}) {
      const std::string path = tempPath(std::string("alpha") + extension);
      const qz::ArrayPtr array = numbered(qzUINT16_CLASS, {5, 3, planes});
      qzrun::writeImage(path, array.get());
      EXPECT_TRUE(sameArray(qzrun::readImage(path).get(), array.get())) << extension << planes;
    }
  }
  const std::string wide = tempPath("wide.png");
  // One column more than 1000000, the width libpng accepts by default, so the round trip fails
  // wherever that default is left in force.
  const qz::ArrayPtr row = numbered(qzUINT8_CLASS, {1, 1000001});
  qzrun::writeImage(wide, row.get());
  EXPECT_TRUE(sameArray(qzrun::readImage(wide).get(), row.get()));
}

// A uint16 image of noise, which deflate cannot shrink below a write limit.
qz::ArrayPtr noise(const Dims& dims) {
  qz::ArrayPtr array = qz::makeArray(qzUINT16_CLASS, dims);
  const qzSize64 count = qzGetNumberOfElements_w64(array.get());
  // The fixed seed gives the same noise on every run. The unsigned arithmetic wraps at 32 bits by
  // definition, and the upper half of the state is taken because the low bits of such a generator
  // repeat after short cycles. The first sample is 1337.
  std::uint32_t state = 12345;
  for (qzSize64 k = 0; k < count; ++k) {
    state = state * 1664525 + 1013904223;
    qz::dataOf<std::uint16_t>(array.get())[k] = static_cast<std::uint16_t>(state >> 16);
  }
  return array;
}

TEST(ImageWrites, APngWriteFailureSaysTheSystemsReason) {
  const qz::ArrayPtr array = noise({128, 128, 3});
  // On Linux, /dev/full can be opened like a file, but writing to it fails with ENOSPC, whose text
  // is expected here.
  EXPECT_TRUE(contains(refusalOf([&] { qzrun::writePng("/dev/full", array.get()); }),
                       "No space left on device"));
  // A file size limit, in a child process of its own.
  const std::string path = tempPath("limited.png");
  // The limit holds for the whole process, and once the hard limit is lowered an ordinary process
  // cannot raise it again, so it must not be set in the one that runs the other tests.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default the signal ends a process that writes past the limit. Ignored, it lets the write
    // fail with EFBIG, which can then be reported.
    std::signal(SIGXFSZ, SIG_IGN);
    // The image holds 128 * 128 * 3 samples of 2 bytes, 98304 bytes in all, so even somewhat
    // compressed noise passes 4096 bytes by far.
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::string refusal = refusalOf([&] { qzrun::writeImage(path, array.get()); });
    // The child must leave through _exit: returning would run the remaining tests a second time,
    // and exit would flush output buffers copied from the parent. A failed expectation in the
    // child would not reach the parent, so the exit code carries the result.
    _exit(contains(refusal, "File too large") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code means something only after WIFEXITED has held; a child ended by a signal fails
  // here too, and the raw status is printed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::remove(path.c_str());
}

// An image of many bands, which the threads deflate apart (where there are
// several), fails the same way.
TEST(ImageWrites, ABandedPngWriteFailureSaysTheSystemsReason) {
  // With 2000 rows of 300 pixels this is 3.6 million bytes of samples, against 98304 in the test
  // above.
  const qz::ArrayPtr array = noise({2000, 300, 3});
  EXPECT_TRUE(contains(refusalOf([&] { qzrun::writePng("/dev/full", array.get()); }),
                       "No space left on device"));
}

}  // namespace
