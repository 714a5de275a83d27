// Images read and written as the picture's transpose, for modules that work
// element by element: every kind of stored image gives exactly the
// transpose of the picture it gives otherwise, and a transposed array
// written back is the picture again.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "arguments.h"
#include "image_fixtures.h"
#include "values.h"

namespace {

using qztest::operator<<;

using qzimagetest::Dims;
using qzimagetest::PngFixture;
using qzimagetest::tempPath;
using qzimagetest::TiffFixture;
using qzimagetest::tiffOf;

// The transpose of a column-major H x W (x C) array, worked by index:
// element (i, j, c) goes to (j, i, c).
std::vector<double> transposeOf(const qzArray* array) {
  const Dims dims = qz::dimsOf(array);
  const std::vector<double> values = qzruntest::valuesOf(array);
  const qzSize64 h = dims[0];
  const qzSize64 w = dims[1];
  const qzSize64 planes = dims.size() > 2 ? dims[2] : 1;
  std::vector<double> out(values.size());
  for (qzSize64 c = 0; c < planes; ++c) {
    for (qzSize64 j = 0; j < w; ++j) {
      for (qzSize64 i = 0; i < h; ++i) out[j + w * i + w * h * c] = values[i + h * j + h * w * c];
    }
  }
  return out;
}

struct Kind {
  const char* name;
  std::string file;      // the name written, with its extension
  std::string argument;  // as a call gives it: "{}" is the file
  std::function<void(const std::string&)> write;
};

std::string argumentOf(const Kind& kind, const std::string& path) {
  std::string argument = kind.argument;
  return argument.replace(argument.find("{}"), 2, path);
}

TiffFixture oriented(TiffFixture f, std::uint16_t orientation) {
  f.orientation = orientation;
  return f;
}

PngFixture png(std::uint32_t height, std::uint32_t width, int colour, int depth, int interlace) {
  return qzimagetest::pngOf(height, width, colour, depth, interlace);
}

class TransposedRead : public ::testing::TestWithParam<Kind> {};

TEST_P(TransposedRead, IsThePicturesTransposeAndWritesBackAsThePicture) {
  const Kind& kind = GetParam();
  const std::string path = tempPath(std::string("transposed-") + kind.name + kind.file);
  kind.write(path);
  const std::string argument = argumentOf(kind, path);
  ASSERT_TRUE(qzrun::readsTransposed(argument)) << argument;
  const qz::ArrayPtr picture = qzrun::loadArgument(argument);
  const qz::ArrayPtr transposed = qzrun::loadArgument(argument, true);

  Dims dims = qz::dimsOf(picture.get());
  std::swap(dims[0], dims[1]);
  EXPECT_EQ(qz::dimsOf(transposed.get()), dims);
  EXPECT_EQ(qzGetClassID(transposed.get()), qzGetClassID(picture.get()));
  EXPECT_TRUE(
      qzruntest::sameValues(qzruntest::valuesOf(transposed.get()), transposeOf(picture.get())));

  // Written back the same way, in either format, the file holds the picture.
  for (const char* extension : {".tif", ".png"}) {
    const std::string out = tempPath(std::string("transposed-out-") + kind.name + extension);
    if (std::string(extension) == ".png" && qzGetClassID(picture.get()) != qzUINT8_CLASS &&
        qzGetClassID(picture.get()) != qzUINT16_CLASS) {
      continue;
    }
    ASSERT_TRUE(qzrun::writesTransposed(out));
    qzrun::WriteOptions options;
    options.transposed = true;
    qzrun::writeResult(out, transposed.get(), options);
    EXPECT_TRUE(qzimagetest::sameArray(qzrun::loadArgument(out).get(), picture.get())) << out;
    std::remove(out.c_str());
  }
  std::remove(path.c_str());
}

// Sizes that are neither square nor a multiple of the blocks the readers and
// writers move rows in, so a swapped side or a lost remainder shows.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TransposedRead,
    ::testing::Values(
        Kind{"TiffGray16", ".tif", "{}",
             [](const std::string& p) { qzimagetest::writeLibraryTiff(p, {tiffOf(37, 53, 1, 16)}); }},
        Kind{"TiffRgb8", ".tif", "{}",
             [](const std::string& p) { qzimagetest::writeLibraryTiff(p, {tiffOf(19, 7, 3, 8)}); }},
        Kind{"TiffGrayAlpha16", ".tif", "{}",
             [](const std::string& p) {
               TiffFixture f = tiffOf(5, 9, 2, 16);
               f.extraSamples = {EXTRASAMPLE_UNASSALPHA};
               qzimagetest::writeLibraryTiff(p, {f});
             }},
        Kind{"TiffPlanes", ".tif", "{}",
             [](const std::string& p) {
               qzimagetest::writeLibraryTiff(p, {qzimagetest::separate(tiffOf(11, 6, 3, 16))});
             }},
        Kind{"TiffTiled", ".tif", "{}",
             [](const std::string& p) {
               qzimagetest::writeLibraryTiff(p, {qzimagetest::tiled(tiffOf(40, 35, 1, 16))});
             }},
        Kind{"TiffMinIsWhite", ".tif", "{}",
             [](const std::string& p) {
               qzimagetest::writeLibraryTiff(p, {qzimagetest::minIsWhite(tiffOf(6, 4, 1, 8))});
             }},
        Kind{"TiffFloat", ".tif", "{}",
             [](const std::string& p) {
               qzimagetest::writeLibraryTiff(p, {qzimagetest::floating(tiffOf(4, 7, 1, 32))});
             }},
        Kind{"TiffMirrored", ".tif", "{}",
             [](const std::string& p) {
               qzimagetest::writeLibraryTiff(p, {oriented(tiffOf(5, 3, 1, 8), 2)});
             }},
        Kind{"TiffUpsideDown", ".tif", "{}",
             [](const std::string& p) {
               qzimagetest::writeLibraryTiff(p, {oriented(tiffOf(5, 3, 3, 8), 3)});
             }},
        Kind{"TiffFlipped", ".tif", "{}",
             [](const std::string& p) {
               qzimagetest::writeLibraryTiff(p, {oriented(tiffOf(5, 3, 1, 16), 4)});
             }},
        Kind{"TiffStoredTransposed", ".tif", "{}",
             [](const std::string& p) {
               qzimagetest::writeLibraryTiff(p, {oriented(tiffOf(5, 3, 1, 8), 5)});
             }},
        Kind{"TiffRotatedRight", ".tif", "{}",
             [](const std::string& p) {
               qzimagetest::writeLibraryTiff(p, {oriented(tiffOf(5, 3, 3, 16), 6)});
             }},
        Kind{"TiffTransverse", ".tif", "{}",
             [](const std::string& p) {
               qzimagetest::writeLibraryTiff(p, {oriented(tiffOf(5, 3, 1, 8), 7)});
             }},
        Kind{"TiffRotatedLeft", ".tif", "{}",
             [](const std::string& p) {
               qzimagetest::writeLibraryTiff(p, {oriented(tiffOf(5, 3, 1, 8), 8)});
             }},
        Kind{"TiffPage", ".tif", "{}[1]",
             [](const std::string& p) {
               qzimagetest::writeLibraryTiff(p, {tiffOf(3, 4, 1, 8), tiffOf(6, 5, 1, 16)});
             }},
        Kind{"TiffConverted", ".tif", "single:{}",
             [](const std::string& p) { qzimagetest::writeLibraryTiff(p, {tiffOf(9, 4, 3, 16)}); }},
        Kind{"PngGray16", ".png", "{}",
             [](const std::string& p) {
               qzimagetest::writeLibraryPng(p, png(23, 41, PNG_COLOR_TYPE_GRAY, 16,
                                                   PNG_INTERLACE_NONE));
             }},
        Kind{"PngRgbAlpha8", ".png", "{}",
             [](const std::string& p) {
               qzimagetest::writeLibraryPng(p, png(6, 13, PNG_COLOR_TYPE_RGB_ALPHA, 8,
                                                   PNG_INTERLACE_NONE));
             }},
        Kind{"PngInterlacedGray", ".png", "{}",
             [](const std::string& p) {
               qzimagetest::writeLibraryPng(p, png(17, 11, PNG_COLOR_TYPE_GRAY, 8,
                                                   PNG_INTERLACE_ADAM7));
             }},
        Kind{"PngInterlacedRgb16", ".png", "{}",
             [](const std::string& p) {
               qzimagetest::writeLibraryPng(p, png(9, 14, PNG_COLOR_TYPE_RGB, 16,
                                                   PNG_INTERLACE_ADAM7));
             }},
        Kind{"PngPaletteColours", ".png", "rgb:{}",
             [](const std::string& p) {
               PngFixture f = png(7, 5, PNG_COLOR_TYPE_PALETTE, 8, PNG_INTERLACE_NONE);
               for (int k = 0; k < 256; ++k) {
                 f.palette.push_back(png_color{static_cast<png_byte>(k), static_cast<png_byte>(3 * k),
                                               static_cast<png_byte>(255 - k)});
               }
               qzimagetest::writeLibraryPng(p, f);
             }}),
    qztest::RowName());

// Images of a few MiB, read straight into the array in pieces that the
// worker threads share, and written straight out of it: strips that end
// inside a piece, a last piece shorter than the others, strips out of order
// (each one a run of its own), planes that begin inside a piece, and a
// mirror applied after the rows are read. The expectation is the picture
// worked out from the fixture's own values, apart from either reader.
struct LargeKind {
  const char* name;
  qzimagetest::TiffFixture fixture;
};

qzimagetest::TiffFixture stripped(qzimagetest::TiffFixture f, std::uint32_t rowsPerStrip) {
  f.rowsPerStrip = rowsPerStrip;
  return f;
}

class TransposedLargeRead : public ::testing::TestWithParam<LargeKind> {};

TEST_P(TransposedLargeRead, IsThePicturesTransposeAndWritesBackAsThePicture) {
  const LargeKind& kind = GetParam();
  const std::string path = tempPath(std::string("transposed-large-") + kind.name + ".tif");
  qzimagetest::writeLibraryTiff(path, {kind.fixture});
  const qzimagetest::TiffFixture& f = kind.fixture;
  const std::vector<double> picture = qzimagetest::tiffValues(f);
  const bool turned = f.orientation >= 5;
  const std::size_t rows = turned ? f.width : f.height;
  const std::size_t columns = turned ? f.height : f.width;
  std::vector<double> expected(picture.size());
  for (std::size_t p = 0; p < f.samples; ++p) {
    for (std::size_t c = 0; c < columns; ++c) {
      for (std::size_t r = 0; r < rows; ++r) {
        expected[c + columns * r + rows * columns * p] = picture[r + rows * c + rows * columns * p];
      }
    }
  }
  const qz::ArrayPtr transposed = qzrun::loadArgument(path, true);
  EXPECT_TRUE(qzruntest::sameValues(qzruntest::valuesOf(transposed.get()), expected));

  const std::string out = tempPath(std::string("transposed-large-out-") + kind.name + ".tif");
  qzrun::WriteOptions options;
  options.transposed = true;
  qzrun::writeResult(out, transposed.get(), options);
  EXPECT_TRUE(qzruntest::sameValues(qzruntest::valuesOf(qzrun::loadArgument(out).get()), picture));
  std::remove(out.c_str());
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TransposedLargeRead,
    ::testing::Values(
        LargeKind{"Gray16ThreePieces", stripped(tiffOf(1403, 1501, 1, 16), 7)},
        LargeKind{"Gray8Backwards", qzimagetest::backwards(stripped(tiffOf(2300, 1000, 1, 8), 5))},
        LargeKind{"Planes16", qzimagetest::separate(stripped(tiffOf(1001, 800, 3, 16), 3))},
        LargeKind{"Mirrored16", oriented(stripped(tiffOf(1400, 1500, 1, 16), 9), 2)}),
    qztest::RowName());

// What cannot be read so is said before any call: a literal, a .npy file,
// and a .npy output.
TEST(TransposedFiles, OnlyImagesAreReadOrWrittenSo) {
  EXPECT_FALSE(qzrun::readsTransposed("[1 2; 3 4]"));
  EXPECT_FALSE(qzrun::readsTransposed("uint16:[1 2]"));
  EXPECT_FALSE(qzrun::readsTransposed("a.npy"));
  EXPECT_FALSE(qzrun::readsTransposed("uint16:a.npy"));
  EXPECT_TRUE(qzrun::readsTransposed("uint16:a.png"));
  EXPECT_TRUE(qzrun::readsTransposed("rgb:a.png"));
  EXPECT_TRUE(qzrun::readsTransposed("stack.tif[2]"));
  EXPECT_FALSE(qzrun::writesTransposed("out.npy"));
  EXPECT_TRUE(qzrun::writesTransposed("out.TIFF"));
}

}  // namespace
