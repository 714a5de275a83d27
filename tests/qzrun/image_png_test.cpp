// PNG files written by libpng itself read as libpng gives them: byte order
// and interlacing.
#include <gtest/gtest.h>
#include <png.h>
#include <cstring>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image.h"
#include "image_fixtures.h"
#include "moduletest.h"
#include "rows.h"
#include "values.h"

namespace {

using qztest::operator<<;
using qzimagetest::Dims;
using qzimagetest::numberedBytes;
using qzimagetest::PngFixture;
using qzimagetest::pngOf;
using qzimagetest::pngRowBytes;
using qzimagetest::pngValues;
using qzimagetest::tempPath;
using qzimagetest::writeLibraryPng;
using qzruntest::RowName;
using qzruntest::sameValues;
using qzruntest::valuesOf;

// 16-bit samples are big-endian in the file: the bytes 01 02 are 258.
TEST(PngFiles, SixteenBitSamplesReadAsTheFileDefinesThem) {
  const std::string path = tempPath("bytes16.png");
  PngFixture f;
  f.width = 2;
  f.height = 1;
  f.depth = 16;
  // Each pair is one sample, high byte first: FF 00 is 255 * 256 = 65280. Neither sample survives
  // a swap of its bytes (they would read as 513 and 255), so a reader that keeps the wrong byte
  // order fails here.
  f.bytes = {0x01, 0x02, 0xFF, 0x00};
  writeLibraryPng(path, f);
  qz::ArrayPtr image = qzrun::readImage(path);
  EXPECT_TRUE(sameValues(valuesOf(image.get()), {258, 65280}));
}

// What qzrun writes, read through libpng without any transform.
TEST(PngFiles, SixteenBitSamplesAreWrittenAsTheFileDefinesThem) {
  const std::string path = tempPath("written16.png");
  // One row of two pixels, the height coming first in the dimensions. The samples are stored as
  // native numbers, so putting the high byte first is left to the writer under test.
  qz::ArrayPtr array = qz::makeArray(qzUINT16_CLASS, {1, 2});
  qz::dataOf<std::uint16_t>(array.get())[0] = 258;
  qz::dataOf<std::uint16_t>(array.get())[1] = 65280;
  qzrun::writeImage(path, array.get());
  std::FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_read_info(png, info);
  // The row is sized from the header just read: two samples of two bytes make 4. As png_set_swap
  // is not called, libpng hands over the bytes in the file's order, whatever the machine's own
  // order is.
  std::vector<unsigned char> row(png_get_rowbytes(png, info));
  png_read_row(png, row.data(), nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  EXPECT_EQ(row, (std::vector<unsigned char>{0x01, 0x02, 0xFF, 0x00}));
}

// Takes the fixture by value and returns the changed copy, so calls can wrap pngOf directly in the
// table of cases.
PngFixture withTransparency(PngFixture f) {
  f.transparency = true;
  return f;
}

// The callback is kept in the fixture and gets libpng's write and info structs, through which it
// can set chunks that the fixture has no field for.
PngFixture withChunks(PngFixture f, std::function<void(png_structp, png_infop)> chunks) {
  f.chunks = std::move(chunks);
  return f;
}

// The name also becomes the file's name, so two cases with one name would write to the same path.
struct PngCase {
  std::string name;
  PngFixture fixture;
};

class PngRead : public ::testing::TestWithParam<PngCase> {};

// Has libpng write the fixture and qzrun read it back. The expected values are worked out from the
// fixture, not from a second reading of the file.
TEST_P(PngRead, GivesTheValuesLibpngWrote) {
  const PngCase& c = GetParam();
  const std::string path = tempPath(c.name + ".png");
  writeLibraryPng(path, c.fixture);
  PngFixture f = c.fixture;
  // A fixture without bytes stands for numbered ones. This must be the same filling that
  // writeLibraryPng uses, or the comparison fails. For Rgb16Rows300 it is 7 pixels * 3 samples * 2
  // bytes = 42 bytes a row, 12600 in all.
  if (f.bytes.empty()) f.bytes = numberedBytes(pngRowBytes(f) * f.height);
  qz::ArrayPtr image = qzrun::readImage(path);
  // Height comes before width, and the channels are a third dimension only when there is more than
  // one: Gray8 is {2, 3}, Rgb16Rows300 is {300, 7, 3}.
  Dims dims = {f.height, f.width};
  if (qzimagetest::channelsOf(f.colour) > 1) dims.push_back(qzimagetest::channelsOf(f.colour));
  EXPECT_EQ(qz::dimsOf(image.get()), dims);
  EXPECT_TRUE(sameValues(valuesOf(image.get()), pngValues(f)));
}

// Interlaced sizes where some of the seven passes are empty (1 x 1, 1 x 5,
// 3 x 2) and where every pass has pixels and a ragged edge.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PngRead,
    ::testing::Values(
        PngCase{"Gray8", pngOf(2, 3, PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_NONE)},
        PngCase{"Rgb16Rows300", pngOf(300, 7, PNG_COLOR_TYPE_RGB, 16, PNG_INTERLACE_NONE)},
        PngCase{"Adam7Gray8OnePixel", pngOf(1, 1, PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_ADAM7)},
        PngCase{"Adam7Gray8OneRow", pngOf(1, 5, PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_ADAM7)},
        PngCase{"Adam7Rgb8", pngOf(3, 2, PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_ADAM7)},
        PngCase{"Adam7Gray16", pngOf(13, 9, PNG_COLOR_TYPE_GRAY, 16, PNG_INTERLACE_ADAM7)},
        PngCase{"Adam7Rgb16", pngOf(17, 11, PNG_COLOR_TYPE_RGB, 16, PNG_INTERLACE_ADAM7)},
        PngCase{"Gray1", pngOf(3, 13, PNG_COLOR_TYPE_GRAY, 1, PNG_INTERLACE_NONE)},
        PngCase{"Gray2", pngOf(3, 7, PNG_COLOR_TYPE_GRAY, 2, PNG_INTERLACE_NONE)},
        PngCase{"Gray4", pngOf(3, 5, PNG_COLOR_TYPE_GRAY, 4, PNG_INTERLACE_NONE)},
        PngCase{"Adam7Gray1", pngOf(11, 13, PNG_COLOR_TYPE_GRAY, 1, PNG_INTERLACE_ADAM7)},
        PngCase{"Adam7Gray4", pngOf(9, 7, PNG_COLOR_TYPE_GRAY, 4, PNG_INTERLACE_ADAM7)},
        PngCase{"Palette1", pngOf(2, 9, PNG_COLOR_TYPE_PALETTE, 1, PNG_INTERLACE_NONE)},
        PngCase{"Palette2", pngOf(2, 5, PNG_COLOR_TYPE_PALETTE, 2, PNG_INTERLACE_NONE)},
        PngCase{"Palette4", pngOf(2, 3, PNG_COLOR_TYPE_PALETTE, 4, PNG_INTERLACE_NONE)},
        PngCase{"Palette8", pngOf(4, 3, PNG_COLOR_TYPE_PALETTE, 8, PNG_INTERLACE_NONE)},
        PngCase{"Adam7Palette4", pngOf(9, 11, PNG_COLOR_TYPE_PALETTE, 4, PNG_INTERLACE_ADAM7)},
        PngCase{"GrayAlpha8", pngOf(3, 4, PNG_COLOR_TYPE_GRAY_ALPHA, 8, PNG_INTERLACE_NONE)},
        PngCase{"GrayAlpha16", pngOf(3, 4, PNG_COLOR_TYPE_GRAY_ALPHA, 16, PNG_INTERLACE_NONE)},
        PngCase{"Rgba8", pngOf(3, 4, PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_INTERLACE_NONE)},
        PngCase{"Rgba16", pngOf(3, 4, PNG_COLOR_TYPE_RGB_ALPHA, 16, PNG_INTERLACE_NONE)},
        PngCase{"Adam7Rgba16", pngOf(10, 9, PNG_COLOR_TYPE_RGB_ALPHA, 16, PNG_INTERLACE_ADAM7)},
        PngCase{"Adam7GrayAlpha8", pngOf(10, 9, PNG_COLOR_TYPE_GRAY_ALPHA, 8, PNG_INTERLACE_ADAM7)},
        // Chunks that say how to show the samples never change them.
        PngCase{"Gray8ColourKey", withTransparency(pngOf(3, 4, PNG_COLOR_TYPE_GRAY, 8, 0))},
        PngCase{"Palette8Transparency",
                withTransparency(pngOf(3, 4, PNG_COLOR_TYPE_PALETTE, 8, 0))},
        PngCase{"Rgb16GammaAndProfile",
                withChunks(pngOf(3, 4, PNG_COLOR_TYPE_RGB, 16, 0),
                           [](png_structp png, png_infop header) {
                             // A gamma that would change the samples if a reader applied it, while
                             // the expected values stay those of the plain fixture.
                             png_set_gAMA(png, header, 1.0);
                             // The smallest profile libpng takes: a header
                             // and no tags.
                             unsigned char profile[132] = {};
                             // Copies exactly four characters and no terminating null, so every
                             // text passed in must be four long; that is why "RGB " and "XYZ " end
                             // in a space.
                             const auto put = [&](int at, const char* text) {
                               std::memcpy(profile + at, text, 4);
                             };
                             // The profile's size is a big-endian 32-bit number in bytes 0 to 3,
                             // so 132 fits in the last of them. It must equal the length given to
                             // png_set_iCCP. The 132 bytes are the 128-byte header and a tag
                             // count, left at zero.
                             profile[3] = 132;
                             profile[8] = 2;
                             profile[9] = 0x10;
                             put(12, "mntr");
                             // The profile's colour space has to suit the image: libpng does not
                             // accept an RGB profile for a grayscale PNG, so this callback belongs
                             // with an RGB fixture.
                             put(16, "RGB ");
                             put(20, "XYZ ");
                             put(36, "acsp");
                             // The D50 white point.
                             const unsigned char white[12] = {0, 0, 0xF6, 0xD6, 0,    1,
                                                              0, 0, 0,    0,    0xD3, 0x2D};
                             // Three big-endian 16.16 fixed-point numbers, X, Y and Z: 0xF6D6 /
                             // 65536 is 0.9642, then 1.0, then 0xD32D / 65536, which is 0.8249.
                             std::memcpy(profile + 68, white, 12);
                             png_set_iCCP(png, header, "x", 0, profile, sizeof profile);
                           })},
        PngCase{"Gray16Srgb", withChunks(pngOf(3, 4, PNG_COLOR_TYPE_GRAY, 16, 0),
                                         [](png_structp png, png_infop header) {
                                           png_set_sRGB(png, header, PNG_sRGB_INTENT_PERCEPTUAL);
                                           // About 1 / 2.2, the gamma that goes with sRGB, so the
                                           // two chunks agree with each other.
                                           png_set_gAMA(png, header, 0.45455);
                                         })}),
    RowName());

}  // namespace
