// Images as arrays: PNG and TIFF round trips of every depth and shape, the
// orientation against files written by the libraries themselves, refusals
// of what is not supported, and damaged files as errors rather than crashes.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "image.h"
#include "moduletest.h"
#include "rows.h"
#include "usage_error.h"

namespace {

using qztest::operator<<;

std::string tempPath(const std::string& name) { return ::testing::TempDir() + "qzimg-" + name; }

// Distinct values for every element, so a transposed or shifted read shows.
qz::ArrayPtr numbered(qzClassID classID, const std::vector<qzSize64>& dims) {
  qz::ArrayPtr array = qz::makeArray(classID, dims);
  const qzSize64 count = qzGetNumberOfElements_w64(array.get());
  for (qzSize64 i = 0; i < count; ++i) {
    const double value = static_cast<double>((i * 37 + 11) % 251);
    switch (classID) {
      case qzUINT8_CLASS:
        qz::dataOf<std::uint8_t>(array.get())[i] = static_cast<std::uint8_t>(value);
        break;
      case qzUINT16_CLASS:
        qz::dataOf<std::uint16_t>(array.get())[i] = static_cast<std::uint16_t>(value * 257 + 3);
        break;
      case qzSINGLE_CLASS:
        qz::dataOf<float>(array.get())[i] = static_cast<float>(value / 7 - 5);
        break;
      case qzDOUBLE_CLASS: qz::dataOf<double>(array.get())[i] = value / 7 - 5; break;
      default: ADD_FAILURE() << "no values for this class";
    }
  }
  return array;
}

::testing::AssertionResult sameArray(const qzArray* a, const qzArray* b) {
  if (qzGetClassID(a) != qzGetClassID(b)) {
    return ::testing::AssertionFailure() << qzGetClassName(a) << " against " << qzGetClassName(b);
  }
  if (qz::dimsOf(a) != qz::dimsOf(b)) return ::testing::AssertionFailure() << "dimensions differ";
  const std::size_t bytes = qzGetNumberOfElements_w64(a) * qzGetElementSize(a);
  if (std::memcmp(qzGetData(a), qzGetData(b), bytes) != 0) {
    return ::testing::AssertionFailure() << "data differ";
  }
  return ::testing::AssertionSuccess();
}

struct RoundTrip {
  const char* name;
  const char* extension;
  qzClassID classID;
  std::vector<qzSize64> dims;
};

class ImageRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(ImageRoundTrip, ReadsBackWhatItWrote) {
  const RoundTrip& c = GetParam();
  const std::string path = tempPath(std::string(c.name) + c.extension);
  qz::ArrayPtr written = numbered(c.classID, c.dims);
  qzrun::writeImage(path, written.get());
  qz::ArrayPtr read = qzrun::readImage(path);
  EXPECT_TRUE(sameArray(written.get(), read.get()));
}

INSTANTIATE_TEST_SUITE_P(
    FormatsDepthsShapes, ImageRoundTrip,
    ::testing::Values(RoundTrip{"png8gray", ".png", qzUINT8_CLASS, {5, 7}},
                      RoundTrip{"png8rgb", ".png", qzUINT8_CLASS, {5, 7, 3}},
                      RoundTrip{"png16gray", ".png", qzUINT16_CLASS, {7, 5}},
                      RoundTrip{"png16rgb", ".png", qzUINT16_CLASS, {3, 9, 3}},
                      RoundTrip{"png1x1", ".png", qzUINT8_CLASS, {1, 1}},
                      RoundTrip{"tif8gray", ".tif", qzUINT8_CLASS, {5, 7}},
                      RoundTrip{"tif8rgb", ".tiff", qzUINT8_CLASS, {5, 7, 3}},
                      RoundTrip{"tif16gray", ".tif", qzUINT16_CLASS, {7, 5}},
                      RoundTrip{"tif16rgb", ".TIF", qzUINT16_CLASS, {3, 9, 3}},
                      RoundTrip{"tifSingleGray", ".tif", qzSINGLE_CLASS, {4, 6}},
                      RoundTrip{"tifSingleRgb", ".tif", qzSINGLE_CLASS, {4, 6, 3}},
                      RoundTrip{"tifDoubleGray", ".tif", qzDOUBLE_CLASS, {6, 4}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A 2 x 3 grayscale image whose rows read 1 2 3 and 4 5 6, written by libpng.
void writeLibraryPng(const std::string& path, int colourType, int depth, int channels) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, 3, 2, depth, colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (colourType == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[8] = {};
    png_set_PLTE(png, info, palette, 8);
  }
  png_write_info(png, info);
  for (int r = 0; r < 2; ++r) {
    std::vector<png_byte> row(3 * static_cast<std::size_t>(channels) * 2, 0);
    if (depth == 8) {
      for (int c = 0; c < 3; ++c)
        row[static_cast<std::size_t>(c * channels)] = static_cast<png_byte>(r * 3 + c + 1);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

TEST(ImageFiles, RowsOfTheFileAreRowsOfTheArray) {
  const std::string path = tempPath("orientation.png");
  writeLibraryPng(path, PNG_COLOR_TYPE_GRAY, 8, 1);
  qz::ArrayPtr image = qzrun::readImage(path);
  EXPECT_EQ(qz::dimsOf(image.get()), (std::vector<qzSize64>{2, 3}));
  // Column-major: (0,0) (1,0) (0,1) (1,1) (0,2) (1,2).
  EXPECT_EQ(qztest::valuesOf<std::uint8_t>(image.get()),
            (std::vector<std::uint8_t>{1, 4, 2, 5, 3, 6}));
}

// A 2 x 3 TIFF written by libtiff, samples per pixel and layout as given.
void writeLibraryTiff(const std::string& path, std::uint16_t samples, std::uint16_t planar,
                      std::uint16_t bits, std::uint16_t format) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 3);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 2);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, format);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, planar);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 1);
  const std::size_t bytes = bits / 8;
  if (planar == PLANARCONFIG_SEPARATE) {
    for (std::uint16_t s = 0; s < samples; ++s) {
      for (std::uint32_t r = 0; r < 2; ++r) {
        std::vector<unsigned char> line(3 * bytes, 0);
        for (std::size_t c = 0; c < 3; ++c)
          line[c * bytes] = static_cast<unsigned char>(10 * s + 3 * r + c + 1);
        TIFFWriteScanline(tiff, line.data(), r, s);
      }
    }
  } else {
    for (std::uint32_t r = 0; r < 2; ++r) {
      std::vector<unsigned char> line(3 * samples * bytes, 0);
      for (std::size_t c = 0; c < 3; ++c) {
        for (std::uint16_t s = 0; s < samples; ++s) {
          line[(c * samples + s) * bytes] = static_cast<unsigned char>(10 * s + 3 * r + c + 1);
        }
      }
      TIFFWriteScanline(tiff, line.data(), r, 0);
    }
  }
  TIFFClose(tiff);
}

TEST(ImageFiles, TiffPlanesAndInterleavedSamplesReadAlike) {
  const std::vector<std::uint8_t> expected = {1,  4,  2,  5,  3,  6,  11, 14, 12,
                                              15, 13, 16, 21, 24, 22, 25, 23, 26};
  for (std::uint16_t planar : {PLANARCONFIG_CONTIG, PLANARCONFIG_SEPARATE}) {
    const std::string path = tempPath("planar" + std::to_string(planar) + ".tif");
    writeLibraryTiff(path, 3, planar, 8, SAMPLEFORMAT_UINT);
    qz::ArrayPtr image = qzrun::readImage(path);
    EXPECT_EQ(qz::dimsOf(image.get()), (std::vector<qzSize64>{2, 3, 3}));
    EXPECT_EQ(qztest::valuesOf<std::uint8_t>(image.get()), expected) << "planar config " << planar;
  }
}

// The usage error's text, or "" when there was none.
std::string refusalOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const qzrun::UsageError& error) {
    return error.what();
  }
  return "";
}

struct Unsupported {
  const char* name;
  std::function<void(const std::string&)> write;
  const char* says;
};

class UnsupportedImage : public ::testing::TestWithParam<Unsupported> {};

TEST_P(UnsupportedImage, IsAUsageErrorThatSaysWhy) {
  const Unsupported& c = GetParam();
  const std::string path = tempPath(c.name);
  c.write(path);
  const std::string refusal = refusalOf([&] { qzrun::readImage(path); });
  EXPECT_NE(refusal.find(c.says), std::string::npos) << "refusal: " << refusal;
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnsupportedImage,
    ::testing::Values(
        Unsupported{
            "alpha.png",
            [](const std::string& p) { writeLibraryPng(p, PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2); },
            "alpha"},
        Unsupported{
            "rgba.png",
            [](const std::string& p) { writeLibraryPng(p, PNG_COLOR_TYPE_RGB_ALPHA, 8, 4); },
            "alpha"},
        Unsupported{"palette.png",
                    [](const std::string& p) { writeLibraryPng(p, PNG_COLOR_TYPE_PALETTE, 8, 1); },
                    "palette"},
        Unsupported{"onebit.png",
                    [](const std::string& p) { writeLibraryPng(p, PNG_COLOR_TYPE_GRAY, 1, 1); },
                    "8- and 16-bit"},
        Unsupported{"int32.tif",
                    [](const std::string& p) {
                      writeLibraryTiff(p, 1, PLANARCONFIG_CONTIG, 32, SAMPLEFORMAT_INT);
                    },
                    "32-bit signed"},
        Unsupported{"rgba.tif",
                    [](const std::string& p) {
                      writeLibraryTiff(p, 4, PLANARCONFIG_CONTIG, 8, SAMPLEFORMAT_UINT);
                    },
                    "4-sample"},
        Unsupported{"text.png", [](const std::string& p) { std::ofstream(p) << "not an image"; },
                    "not a PNG"},
        Unsupported{"text.tif", [](const std::string& p) { std::ofstream(p) << "not an image"; },
                    "TIFF"},
        Unsupported{"missing.png", [](const std::string&) {}, "cannot open"}),
    [](const auto& testCase) {
      std::string name = testCase.param.name;
      name.erase(name.find('.'), 1);
      return name;
    });

TEST(ImageFiles, ArraysNoImageCanHoldAreRefusedOnWriting) {
  const std::string png = tempPath("refused.png");
  const std::string tif = tempPath("refused.tif");
  EXPECT_NE(refusalOf([&] { qzrun::writeImage(png, numbered(qzSINGLE_CLASS, {2, 2}).get()); }), "");
  EXPECT_NE(refusalOf([&] {
              qzrun::writeImage(tif, qz::makeArray(qzINT16_CLASS, {2, 2}).get());
            }),
            "");
  EXPECT_NE(refusalOf([&] {
              qzrun::writeImage(png, qz::makeArray(qzUINT8_CLASS, {2, 2, 4}).get());
            }),
            "");
  EXPECT_NE(refusalOf([&] {
              qzrun::writeImage(png, qz::makeArray(qzUINT8_CLASS, {2, 2, 3, 2}).get());
            }),
            "");
  EXPECT_NE(refusalOf([&] {
              qzrun::writeImage(png, qz::makeArray(qzUINT8_CLASS, {0, 3}).get());
            }),
            "");
  EXPECT_NE(refusalOf([&] {
              qzrun::writeImage(png, qz::makeArray(qzUINT16_CLASS, {2, 2}, qzCOMPLEX).get());
            }),
            "");
}

// Every prefix of a good file, and the file with bytes of its data
// overwritten, is refused: never a crash, never a silently short image.
TEST(ImageFiles, TruncatedAndCorruptFilesAreUsageErrors) {
  for (const char* extension : {".png", ".tif"}) {
    const std::string good = tempPath(std::string("good") + extension);
    qzrun::writeImage(good, numbered(qzUINT16_CLASS, {16, 16, 3}).get());
    std::ifstream in(good, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string damaged = tempPath(std::string("damaged") + extension);
    for (std::size_t length :
         {std::size_t{0}, std::size_t{8}, bytes.size() / 4, bytes.size() / 2, bytes.size() - 1}) {
      std::ofstream(damaged, std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(length));
      EXPECT_NE(refusalOf([&] { qzrun::readImage(damaged); }), "")
          << extension << " cut to " << length << " bytes";
    }
    if (std::string(extension) == ".png") {
      std::string corrupt = bytes;
      for (std::size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 16; ++i) corrupt[i] ^= 0x5A;
      std::ofstream(damaged, std::ios::binary)
          .write(corrupt.data(), static_cast<std::streamsize>(corrupt.size()));
      EXPECT_NE(refusalOf([&] { qzrun::readImage(damaged); }), "") << "corrupt PNG data";
    }
  }
}

}  // namespace
