// What a file shows against what it claims: page counts bounded by the
// bytes there (an ImageJ description, an APNG's acTL), an ImageJ stack
// whose first image lies in strips with a gap, and colour models read as
// stored (CMYK, L*a*b*, LogLuv) unless rgb: asks for libtiff's RGB.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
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
using qzimagetest::refusalOf;
using qzimagetest::tempPath;
using qzimagetest::TiffFixture;
using qzimagetest::tiffOf;
using qzimagetest::tiffValues;
using qzimagetest::writeLibraryTiff;
using qzruntest::contains;
using qzruntest::sameValues;
using qzruntest::valuesOf;

// ---- page counts ----

// The file's StripByteCounts, as libtiff wrote them (SHORT or LONG, little
// endian), with the first one set to `bytes`.
void setFirstStripBytes(const std::string& path, std::uint32_t bytes) {
  std::string file = qzruntest::slurp(path);
  const auto number = [&](std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int k = size - 1; k >= 0; --k)
      value = value << 8 | static_cast<unsigned char>(file[at + k]);
    return value;
  };
  const std::size_t directory = number(4, 4);
  for (std::uint32_t e = 0; e < number(directory, 2); ++e) {
    const std::size_t entry = directory + 2 + 12 * e;
    if (number(entry, 2) != TIFFTAG_STRIPBYTECOUNTS) continue;
    const int size = number(entry + 2, 2) == TIFF_SHORT ? 2 : 4;
    const std::size_t at = size * number(entry + 4, 4) <= 4 ? entry + 8 : number(entry + 8, 4);
    for (int k = 0; k < size; ++k) file[at + k] = static_cast<char>(bytes >> (8 * k));
  }
  std::ofstream(path, std::ios::binary) << file;
}

// An 8-bit 4 x 4 ImageJ stack whose description says `claimed` images,
// followed by `held` - 1 more images' bytes (a few hundred bytes in all); its
// first image in strips of `rowsPerStrip` rows, the first strip `gap` bytes
// short of where the second starts.
void writeStack(const std::string& path, const std::string& claimed, std::uint32_t held,
                std::uint32_t rowsPerStrip = 4, std::uint32_t gap = 0) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 4);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
  const std::string description = "ImageJ=1.54f\nimages=" + claimed + "\nslices=" + claimed + "\n";
  TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
  std::vector<unsigned char> data(16 * held + gap);
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<unsigned char>(k);
  const std::uint32_t strips = 4 / rowsPerStrip;
  const std::size_t stripBytes = 4 * rowsPerStrip;
  // One after another in the file: the first strip with the gap's bytes,
  // the last with the other images' bytes.
  std::size_t at = 0;
  for (std::uint32_t s = 0; s < strips; ++s) {
    const std::size_t bytes = s + 1 == strips ? data.size() - at : stripBytes + (s == 0 ? gap : 0);
    TIFFWriteRawStrip(t, s, data.data() + at, static_cast<tmsize_t>(bytes));
    at += bytes;
  }
  TIFFClose(t);
  if (gap > 0) setFirstStripBytes(path, static_cast<std::uint32_t>(stripBytes));
}

// The stack claims four thousand million images in 257 bytes or so: the
// images its bytes hold are its pages, and the message says what it claims.
TEST(PageCounts, AnImageJStackHasTheImagesItsBytesHold) {
  const std::string path = tempPath("claims.tif");
  writeStack(path, "4000000000", 3);
  EXPECT_EQ(qzrun::imagePages(path), 3);
  const std::string refusal = refusalOf([&] { qzrun::readImage(path); });
  EXPECT_TRUE(contains(refusal,
                       "3 images in one page (an ImageJ stack, whose description claims "
                       "4000000000, more than its data holds)"))
      << refusal;
  EXPECT_TRUE(contains(refusalOf([&] { qzrun::readImage(path + "[3]"); }), "no page 3"));
  const qz::ArrayPtr last = qzrun::readImage(path + "[2]");
  std::vector<double> expected(16);
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 4; ++c) expected[c * 4 + r] = 32 + r * 4 + c;
  }
  EXPECT_TRUE(sameValues(valuesOf(last.get()), expected));
  // A count the bytes do hold is believed as it is.
  writeStack(path, "2", 3);
  EXPECT_EQ(qzrun::imagePages(path), 2);
}

// A PNG whose acTL claims 2^32 - 1 frames and that holds two fcTL chunks
// has two frames.
TEST(PageCounts, AnAnimatedPngHasTheFramesItsChunksHold) {
  const std::string path = tempPath("claims.png");
  qzimagetest::PngFixture f = qzimagetest::pngOf(2, 3, PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_NONE);
  f.chunks = qzimagetest::animation(0xFFFFFFFFu, 2, true);
  qzimagetest::writeLibraryPng(path, f);
  EXPECT_EQ(qzrun::imagePages(path), 2);
  EXPECT_TRUE(contains(refusalOf([&] { qzrun::readImage(path); }), "with 2 frames"));
  EXPECT_EQ(qz::dimsOf(qzrun::readImage(path + "[0]").get()), (Dims{2, 3}));
}

// Strips of the first image 5 bytes apart: where the later images lie is
// unknown, so they are refused (the file and the page named), never read as
// a mix of two; the first image itself reads through its strips.
TEST(ImageJGaps, AStackWhoseFirstImageHasAGapGivesOnlyThatImage) {
  const std::string path = tempPath("gap.tif");
  writeStack(path, "3", 3, 2, 5);
  const std::string refusal = refusalOf([&] { qzrun::readImage(path + "[1]"); });
  EXPECT_TRUE(contains(refusal, path)) << refusal;
  EXPECT_TRUE(contains(refusal, "gaps")) << refusal;
  EXPECT_TRUE(contains(refusal, "(page 1)")) << refusal;
  std::vector<double> first(16);
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 4; ++c) first[c * 4 + r] = (r < 2 ? 0 : 5) + r * 4 + c;
  }
  EXPECT_TRUE(sameValues(valuesOf(qzrun::readImage(path + "[0]").get()), first));
}

// ---- colour models as stored ----

struct StoredCase {
  std::string name;
  TiffFixture page;
  Dims dims;
};

TiffFixture withModel(TiffFixture f, std::uint16_t photometric) {
  f.photometric = photometric;
  return f;
}

TiffFixture withAlpha(TiffFixture f) {
  f.extraSamples = {EXTRASAMPLE_UNASSALPHA};
  return f;
}

class StoredModel : public ::testing::TestWithParam<StoredCase> {};

// The array is the samples the file stores, plane by plane, as tifffile,
// Pillow and GDAL give them; no conversion to RGB.
TEST_P(StoredModel, ReadsTheStoredSamples) {
  const StoredCase& c = GetParam();
  const std::string path = tempPath(c.name + ".tif");
  writeLibraryTiff(path, {c.page});
  const qz::ArrayPtr image = qzrun::readImage(path);
  EXPECT_EQ(qzGetClassID(image.get()), c.page.bits == 16 ? qzUINT16_CLASS : qzUINT8_CLASS);
  EXPECT_EQ(qz::dimsOf(image.get()), c.dims);
  EXPECT_TRUE(sameValues(valuesOf(image.get()), tiffValues(c.page)));
}

INSTANTIATE_TEST_SUITE_P(
    Models, StoredModel,
    ::testing::Values(
        StoredCase{"Cmyk8", withModel(tiffOf(3, 5, 4, 8), PHOTOMETRIC_SEPARATED), {3, 5, 4}},
        StoredCase{"Cmyk16", withModel(tiffOf(3, 5, 4, 16), PHOTOMETRIC_SEPARATED), {3, 5, 4}},
        StoredCase{"Cmyk8Planes",
                   qzimagetest::separate(withModel(tiffOf(4, 3, 4, 8), PHOTOMETRIC_SEPARATED)),
                   {4, 3, 4}},
        StoredCase{"Cmyk16Tiled",
                   qzimagetest::tiled(withModel(tiffOf(20, 17, 4, 16), PHOTOMETRIC_SEPARATED)),
                   {20, 17, 4}},
        StoredCase{"CmykAlpha8",
                   withAlpha(withModel(tiffOf(3, 5, 5, 8), PHOTOMETRIC_SEPARATED)),
                   {3, 5, 5}},
        StoredCase{"CmykRightTop",
                   withModel(tiffOf(3, 5, 4, 8, ORIENTATION_RIGHTTOP), PHOTOMETRIC_SEPARATED),
                   {5, 3, 4}},
        StoredCase{"CieLab8", withModel(tiffOf(3, 5, 3, 8), PHOTOMETRIC_CIELAB), {3, 5, 3}},
        StoredCase{"CieLab16", withModel(tiffOf(3, 5, 3, 16), PHOTOMETRIC_CIELAB), {3, 5, 3}},
        StoredCase{"IccLab8Deflate",
                   qzimagetest::compressed(withModel(tiffOf(6, 5, 3, 8), PHOTOMETRIC_ICCLAB),
                                           COMPRESSION_ADOBE_DEFLATE),
                   {6, 5, 3}},
        StoredCase{"CieLabAlpha16",
                   withAlpha(withModel(tiffOf(3, 5, 4, 16), PHOTOMETRIC_CIELAB)),
                   {3, 5, 4}}),
    qzruntest::RowName());

// libtiff's RGB of a CMYK page only with rgb:, as for palettes: with no
// black, each colour is the complement of its ink.
TEST(StoredModels, RgbGivesLibtiffsConversion) {
  const std::string path = tempPath("cmyk-rgb.tif");
  TiffFixture f = withModel(tiffOf(2, 3, 4, 8), PHOTOMETRIC_SEPARATED);
  f.values = {0, 100, 200, 0, 10, 20, 30, 0, 1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 50, 60, 70, 0};
  writeLibraryTiff(path, {f});
  const qz::ArrayPtr rgb = qzrun::loadArgument("rgb:" + path);
  EXPECT_EQ(qz::dimsOf(rgb.get()), (Dims{2, 3, 3}));
  TiffFixture shown = tiffOf(2, 3, 3, 8);
  for (std::size_t k = 0; k < 6; ++k) {
    for (std::size_t p = 0; p < 3; ++p) shown.values.push_back(255 - f.values[4 * k + p]);
  }
  EXPECT_TRUE(sameValues(valuesOf(rgb.get()), tiffValues(shown)));
}

// LogLuv and LogL as the floats libtiff decodes them to: X, Y, Z, or Y;
// a 32-bit LogLuv pixel keeps the luminance to about 0.3 % and its
// chromaticity more coarsely, within 2 % of each of X and Z here.
TEST(StoredModels, LogLuvReadsAsItsFloats) {
  for (const std::uint16_t photometric : {PHOTOMETRIC_LOGLUV, PHOTOMETRIC_LOGL}) {
    const std::uint16_t samples = photometric == PHOTOMETRIC_LOGLUV ? 3 : 1;
    const std::string path = tempPath("log" + std::to_string(photometric) + ".tif");
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 3);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_SGILOG);
    TIFFSetField(t, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
    std::vector<float> values(6 * samples);
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = 0.26f + 0.05f * k;
    ASSERT_EQ(TIFFWriteEncodedStrip(t, 0, values.data(),
                                    static_cast<tmsize_t>(values.size() * sizeof(float))),
              static_cast<tmsize_t>(values.size() * sizeof(float)));
    TIFFClose(t);
    const qz::ArrayPtr image = qzrun::readImage(path);
    ASSERT_EQ(qzGetClassID(image.get()), qzSINGLE_CLASS);
    EXPECT_EQ(qz::dimsOf(image.get()), samples == 3 ? (Dims{2, 3, 3}) : (Dims{2, 3}));
    const std::vector<double> got = valuesOf(image.get());
    for (std::size_t r = 0; r < 2; ++r) {
      for (std::size_t c = 0; c < 3; ++c) {
        for (std::size_t p = 0; p < samples; ++p) {
          const double stored = values[(r * 3 + c) * samples + p];
          EXPECT_NEAR(got[(p * 3 + c) * 2 + r], stored, stored * 0.02)
              << photometric << " at " << r << ", " << c << ", " << p;
        }
      }
    }
  }
}

// A refusal names the colour model and the page.
TEST(StoredModels, ARefusalNamesTheModelAndThePage) {
  const std::string path = tempPath("models.tif");
  TiffFixture twoExtra = withModel(tiffOf(2, 3, 6, 8), PHOTOMETRIC_SEPARATED);
  twoExtra.extraSamples = {EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_UNSPECIFIED};
  const TiffFixture cmyk16 = withModel(tiffOf(2, 3, 4, 16), PHOTOMETRIC_SEPARATED);
  writeLibraryTiff(path, {tiffOf(2, 3, 1, 8), twoExtra, cmyk16});
  const std::string extra = refusalOf([&] { qzrun::readImage(path + "[1]"); });
  EXPECT_TRUE(contains(extra, "CMYK")) << extra;
  EXPECT_TRUE(contains(extra, "2 extra samples")) << extra;
  EXPECT_TRUE(contains(extra, "(page 1)")) << extra;
  // libtiff's RGB has no 16-bit CMYK; the stored samples read all the same.
  const std::string converted = refusalOf([&] { qzrun::loadArgument("rgb:" + path + "[2]"); });
  EXPECT_TRUE(contains(converted, "CMYK")) << converted;
  EXPECT_TRUE(contains(converted, "(page 2)")) << converted;
  EXPECT_EQ(qz::dimsOf(qzrun::readImage(path + "[2]").get()), (Dims{2, 3, 4}));
  const std::string gray = refusalOf([&] { qzrun::loadArgument("rgb:" + path + "[0]"); });
  EXPECT_TRUE(contains(gray, "rgb: takes palette (indexed-colour) images")) << gray;
  EXPECT_TRUE(contains(gray, "grayscale (page 0)")) << gray;
}

}  // namespace

namespace {

// ---- a page read at its own directory ----

// Each page of a file of several is read from its own directory, which
// the file is opened at, in every byte order and in BigTIFF; the last one
// too, and one past it is refused.
class PageAtItsDirectory : public ::testing::TestWithParam<const char*> {};

TEST_P(PageAtItsDirectory, GivesThatPagesValues) {
  const std::string mode = GetParam();
  const std::string path = tempPath("pages-" + mode + ".tif");
  std::vector<TiffFixture> pages;
  for (std::uint32_t k = 0; k < 7; ++k) {
    TiffFixture page = tiffOf(2 + k % 3, 3, 1, 16);
    page.values.clear();
    for (std::uint32_t v = 0; v < page.height * page.width; ++v) page.values.push_back(k * 100 + v);
    pages.push_back(page);
  }
  writeLibraryTiff(path, pages, mode.c_str());
  EXPECT_EQ(qzrun::imagePages(path), 7);
  for (std::size_t k : {6, 0, 3, 1, 5}) {
    const qz::ArrayPtr image = qzrun::readImage(path + "[" + std::to_string(k) + "]");
    EXPECT_TRUE(sameValues(valuesOf(image.get()), tiffValues(pages[k]))) << "page " << k;
  }
  EXPECT_TRUE(contains(refusalOf([&] { qzrun::readImage(path + "[7]"); }), "no page 7"));
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, PageAtItsDirectory, ::testing::Values("w", "wb", "w8", "wb8"),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                           const std::string mode = row.param;
                           return std::string(mode.find('b') != std::string::npos ? "Big"
                                                                                  : "Little") +
                                  (mode.find('8') != std::string::npos ? "BigTiff" : "Classic");
                         });

}  // namespace
