// Images as arrays: round trips of every depth and shape, files written by
// libpng and libtiff themselves read as those libraries give them (byte
// order, interlacing, tiles, planes, orientation, min-is-white, pages),
// refusals that name what the file holds, and damaged or crafted files as
// errors that allocate nothing of the size they claim.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "arguments.h"
#include "image.h"
#include "moduletest.h"
#include "rows.h"
#include "sanitizer.h"
#include "usage_error.h"
#include "values.h"

namespace {

using qztest::operator<<;
using qzruntest::RowName;
using qzruntest::sameValues;
using qzruntest::valuesOf;
using Dims = std::vector<qzSize64>;

// The process id keeps test processes that run at the same time out of each other's files. Within
// one process the same name gives the same path, so a second write to it replaces the first file.
std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "qzimg-" + std::to_string(getpid()) + "-" + name;
}

// Distinct values for every element, so a transposed or shifted read shows.
qz::ArrayPtr numbered(qzClassID classID, const Dims& dims) {
  qz::ArrayPtr array = qz::makeArray(classID, dims);
  const qzSize64 count = qzGetNumberOfElements_w64(array.get());
  for (qzSize64 i = 0; i < count; ++i) {
    // 251 is prime, so 251 consecutive elements get 251 different values, and then the sequence
    // repeats. Element 0 is 11, element 1 is 48 and element 7 is 270 % 251 = 19.
    const double value = static_cast<double>((i * 37 + 11) % 251);
    switch (classID) {
      case qzUINT8_CLASS:
        qz::dataOf<std::uint8_t>(array.get())[i] = static_cast<std::uint8_t>(value);
        break;
      case qzUINT16_CLASS:
        // Multiplying by 257 puts the value in both bytes, and the 3 then makes them differ, so a
        // byte swap changes the sample: 11 becomes 2830, bytes 0B 0E. The largest, 250 * 257 + 3 =
        // 64253, still fits 16 bits.
        qz::dataOf<std::uint16_t>(array.get())[i] = static_cast<std::uint16_t>(value * 257 + 3);
        break;
      case qzSINGLE_CLASS:
        // Fractions and negative numbers, from -5 up to about 30.7, so a path that rounds to
        // integers or clips at zero changes the values.
        qz::dataOf<float>(array.get())[i] = static_cast<float>(value / 7 - 5);
        break;
      case qzDOUBLE_CLASS: qz::dataOf<double>(array.get())[i] = value / 7 - 5; break;
      // This records a failure without leaving the loop, so a class with no case here reports once
      // per element and the array still goes back to the caller.
      default: ADD_FAILURE() << "no values for this class";
    }
  }
  return array;
}

::testing::AssertionResult sameArray(const qzArray* a, const qzArray* b) {
  // Class and dimensions are compared first because the last step sees only a flat list of
  // numbers: a uint8 and a double array of equal values, or a 2 x 3 and a 3 x 2 one, would pass
  // it.
  if (qzGetClassID(a) != qzGetClassID(b)) {
    return ::testing::AssertionFailure() << qzGetClassName(a) << " against " << qzGetClassName(b);
  }
  if (qz::dimsOf(a) != qz::dimsOf(b)) return ::testing::AssertionFailure() << "dimensions differ";
  return sameValues(valuesOf(a), valuesOf(b));
}

// The usage error's text, or "" when there was none.
std::string refusalOf(const std::function<void()>& action) {
  // Only UsageError is caught. Another exception leaves this helper and fails the test in gtest,
  // so a wrong kind of error is not mistaken for a refusal. Callers look for words in the result,
  // which the empty string of a successful read does not contain.
  try {
    action();
  } catch (const qzrun::UsageError& error) {
    return error.what();
  }
  return "";
}

// ---- Fixtures written by the libraries -------------------------------------

// A PNG written by libpng from rows of bytes as the file holds them (16-bit
// samples big-endian, as PNG defines them).
struct PngFixture {
  std::uint32_t width = 3;
  std::uint32_t height = 2;
  int colour = PNG_COLOR_TYPE_GRAY;
  int depth = 8;
  int interlace = PNG_INTERLACE_NONE;
  // Adds a tRNS chunk in its single-colour form, which suits grayscale and RGB; a palette image
  // would need a table of alphas instead.
  bool transparency = false;
  std::vector<unsigned char> bytes;  // height rows; empty: numbered bytes
};

// A palette image falls to the default: its pixels are one index each, whatever colours the
// palette holds.
int channelsOf(int colour) {
  switch (colour) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
  }
}

// Rows are rounded up to whole bytes, as PNG packs them. Three 1-bit gray pixels take (3 + 7) / 8
// = 1 byte, and three 16-bit RGB pixels take (144 + 7) / 8 = 18. The cast comes first so that the
// product is computed in size_t.
std::size_t pngRowBytes(const PngFixture& f) {
  return (static_cast<std::size_t>(f.width) * channelsOf(f.colour) * f.depth + 7) / 8;
}

// The sequence depends on nothing but the count, so the writer and the test that works out the
// expected array can each call it and get the same bytes. The cast keeps the value modulo 256:
// byte 7 is 270 - 256 = 14.
std::vector<unsigned char> numberedBytes(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(i * 37 + 11);
  return bytes;
}

// The fixture is taken by value, so the bytes filled in here do not reach the caller; a test that
// needs them fills its own copy. The ASSERT below needs a void function and ends only this helper,
// not the test that called it.
void writeLibraryPng(const std::string& path, PngFixture f) {
  if (f.bytes.empty()) f.bytes = numberedBytes(pngRowBytes(f) * f.height);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, f.width, f.height, f.depth, f.colour, f.interlace,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // PNG requires a palette ahead of the data of an indexed image. The 256 entries match 8-bit
  // indices, the only depth this file pairs with a palette; a lower depth allows fewer entries.
  if (f.colour == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[256] = {};
    png_set_PLTE(png, info, palette, 256);
  }
  if (f.transparency) {
    png_color_16 key = {};
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  // Writes the header chunks, so the palette and the transparent colour must have been set on info
  // before this point.
  png_write_info(png, info);
  std::vector<png_bytep> rows(f.height);
  // The row pointers point into f.bytes and copy nothing, so bytes supplied by a test must cover
  // height times pngRowBytes(f), and f must stay unchanged until the image is written.
  for (std::uint32_t r = 0; r < f.height; ++r) rows[r] = f.bytes.data() + r * pngRowBytes(f);
  png_write_image(png, rows.data());  // all seven passes when interlaced
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

// The array a PNG's bytes stand for: samples as PNG defines them, placed
// row r, column c, plane p.
std::vector<double> pngValues(const PngFixture& f) {
  // Unlike tiffValues, this does not fill in empty bytes: the caller must have put the numbered
  // bytes in the fixture first. Samples below 8 bits are not unpacked, so it serves depths 8 and
  // 16.
  const std::size_t channels = channelsOf(f.colour);
  const std::size_t h = f.height;
  const std::size_t w = f.width;
  std::vector<double> values(h * w * channels);
  for (std::size_t r = 0; r < h; ++r) {
    for (std::size_t c = 0; c < w; ++c) {
      for (std::size_t p = 0; p < channels; ++p) {
        const unsigned char* at = f.bytes.data() + r * pngRowBytes(f);
        // The target index is column-major, with planes outermost. In a 2 x 3 gray image, row 1,
        // column 2 goes to (0 * 3 + 2) * 2 + 1 = 5, the last element, while its byte is found by
        // row and then by pixel.
        values[(p * w + c) * h + r] =
            f.depth == 16 ? at[2 * (c * channels + p)] * 256.0 + at[2 * (c * channels + p) + 1]
                          : at[c * channels + p];
      }
    }
  }
  return values;
}

// A TIFF page written by libtiff from row-major interleaved sample values.
struct TiffFixture {
  std::uint32_t width = 3;
  std::uint32_t height = 2;
  std::uint16_t samples = 1;
  std::uint16_t bits = 8;
  std::uint16_t format = SAMPLEFORMAT_UINT;
  std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  // Changes only how the file lays the samples out. The values below stay interleaved in either
  // case, and writeLibraryTiff picks the planes out of them.
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  std::uint16_t compression = COMPRESSION_NONE;
  // Must not be 0, since the number of strips is found by dividing by it. It has no effect when
  // tileSide is set.
  std::uint32_t rowsPerStrip = 1;
  std::uint32_t tileSide = 0;    // 0: strips
  bool stripsBackwards = false;  // the last strip first in the file
  std::vector<double> values;    // height x width x samples; empty: numbered
};

// Used by both writeLibraryTiff and tiffValues when a fixture has no values, so the file and the
// expectation agree without sharing data. At 16 bits the factor 257 spreads the values over the
// range: 250 becomes 64250.
std::vector<double> numberedValues(const TiffFixture& f) {
  std::vector<double> values(static_cast<std::size_t>(f.width) * f.height * f.samples);
  const double scale = f.bits == 16 ? 257 : 1;
  for (std::size_t k = 0; k < values.size(); ++k) values[k] = ((k * 37 + 11) % 251) * scale;
  return values;
}

// The bytes of one sample as libtiff takes them (native order).
void putSample(unsigned char* at, const TiffFixture& f, double value) {
  // Floating-point formats are tested before the plain widths. A combination with no branch, such
  // as 32-bit integers, complex samples or 1-bit samples, writes nothing and leaves the zeros of
  // the caller's buffer, so such fixtures can only stand for zero samples.
  if (f.format == SAMPLEFORMAT_IEEEFP && f.bits == 32) {
    // The value is narrowed to float before its bytes are copied. Copying with memcpy also means
    // that the target address needs no alignment.
    const float v = static_cast<float>(value);
    std::memcpy(at, &v, 4);
  } else if (f.format == SAMPLEFORMAT_IEEEFP && f.bits == 64) {
    std::memcpy(at, &value, 8);
  } else if (f.bits == 16) {
    const auto v = static_cast<std::uint16_t>(value);
    std::memcpy(at, &v, 2);
  } else if (f.bits == 8) {
    *at = static_cast<unsigned char>(value);
  }
}

// Writes the pages, one directory each; mode "wb" makes a big-endian file.
void writeLibraryTiff(const std::string& path, std::vector<TiffFixture> pages,
                      const char* mode = "w") {
  // The pages are a copy, so numbering the empty ones stays local, and tiffValues numbers its own
  // copy in the same way. Within a page the tags come before the data, because libtiff derives the
  // size and place of strips and tiles from them.
  TIFF* tiff = TIFFOpen(path.c_str(), mode);
  ASSERT_NE(tiff, nullptr);
  for (TiffFixture& f : pages) {
    if (f.values.empty()) f.values = numberedValues(f);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, f.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, f.height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, f.samples);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, f.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, f.format);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, f.photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, f.planar);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, f.orientation);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, f.compression);
    if (f.photometric == PHOTOMETRIC_PALETTE) {
      // BitsPerSample has to be set before this, since libtiff takes the length of the three
      // tables from it: 1 << 8 = 256 entries each at 8 bits. One table of zeros serves as red,
      // green and blue.
      std::vector<std::uint16_t> map(std::size_t{1} << f.bits, 0);
      TIFFSetField(tiff, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    }
    // Either a block holds all the samples of a pixel and there is one plane, or it holds one
    // sample and there are as many planes as samples. An RGB page gives samples 3 and planes 1, or
    // samples 1 and planes 3.
    const bool separate = f.planar == PLANARCONFIG_SEPARATE;
    // For 1-bit samples bits / 8 is 0, which would make an empty buffer. One byte per sample is
    // more than a packed row needs, and putSample leaves those bytes zero.
    const std::size_t size = f.bits / 8 == 0 ? 1 : f.bits / 8;
    const std::uint32_t samples = separate ? 1 : f.samples;
    const std::uint32_t planes = separate ? f.samples : 1;
    // One block of whole rows of one plane, padded to blockWidth pixels.
    const auto block = [&](std::uint32_t plane, std::uint32_t y, std::uint32_t x,
                           std::uint32_t rows, std::uint32_t blockWidth) {
      // The buffer starts as zeros and the loops stop at the image's edge, so the part of a tile
      // outside the image stays zero. In a 20 x 37 image the tile of side 16 at y 16, x 32 has 4
      // real rows and 5 real columns.
      std::vector<unsigned char> bytes(static_cast<std::size_t>(rows) * blockWidth * samples *
                                       size);
      for (std::uint32_t r = 0; r < rows && y + r < f.height; ++r) {
        for (std::uint32_t c = 0; c < blockWidth && x + c < f.width; ++c) {
          for (std::uint32_t s = 0; s < samples; ++s) {
            // The values are interleaved in both layouts, so plane and s share the last place in
            // the index: one of them is 0 unless there is something to choose. In a 3-pixel-wide
            // RGB page, row 1, column 2, plane 1 is (1 * 3 + 2) * 3 + 1 = 16.
            const std::size_t k = ((y + r) * std::size_t{f.width} + x + c) * f.samples + plane + s;
            putSample(bytes.data() + ((r * blockWidth + c) * samples + s) * size, f, f.values[k]);
          }
        }
      }
      return bytes;
    };
    if (f.tileSide > 0) {
      TIFFSetField(tiff, TIFFTAG_TILEWIDTH, f.tileSide);
      TIFFSetField(tiff, TIFFTAG_TILELENGTH, f.tileSide);
      for (std::uint32_t plane = 0; plane < planes; ++plane) {
        for (std::uint32_t y = 0; y < f.height; y += f.tileSide) {
          for (std::uint32_t x = 0; x < f.width; x += f.tileSide) {
            std::vector<unsigned char> bytes = block(plane, y, x, f.tileSide, f.tileSide);
            // The plane is part of the tile's number, since with separate planes each plane has
            // its own full grid. A 33 x 17 RGB page in tiles of 16 has 3 x 2 = 6 tiles a plane and
            // 18 in all. Tiles at the edge are passed at full size, as TIFF stores them.
            TIFFWriteEncodedTile(tiff, TIFFComputeTile(tiff, x, y, 0, plane), bytes.data(),
                                 static_cast<tmsize_t>(bytes.size()));
          }
        }
      }
    } else {
      TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, f.rowsPerStrip);
      // Rounded up, so that left-over rows get a strip of their own: 5 rows at 2 a strip make 3
      // strips, the last with one row.
      const std::uint32_t perPlane = (f.height + f.rowsPerStrip - 1) / f.rowsPerStrip;
      for (std::uint32_t p = 0; p < planes; ++p) {
        for (std::uint32_t k = 0; k < perPlane; ++k) {
          // Only the order of writing is reversed. A strip keeps its number and its rows, but
          // lands in the file where it is written. With 3 planes of 3 strips the first one written
          // is plane 2, strip 2, number 2 * 3 + 2 = 8, and strip 0 comes last.
          const std::uint32_t plane = f.stripsBackwards ? planes - 1 - p : p;
          const std::uint32_t strip = f.stripsBackwards ? perPlane - 1 - k : k;
          const std::uint32_t y = strip * f.rowsPerStrip;
          // The last strip is cut to the rows that remain, where a tile would be padded: with 5
          // rows, the strip at y = 4 takes min(2, 1) = 1 row.
          std::vector<unsigned char> bytes =
              block(plane, y, 0, std::min(f.rowsPerStrip, f.height - y), f.width);
          TIFFWriteEncodedStrip(tiff, plane * perPlane + strip, bytes.data(),
                                static_cast<tmsize_t>(bytes.size()));
        }
      }
    }
    // Ends this page and starts the next with an empty directory. No tag carries over, which is
    // why the loop sets the whole list again for each page.
    TIFFWriteDirectory(tiff);
  }
  TIFFClose(tiff);
}

// Where displayed row r, column c of an image stored height x width with
// the given orientation lies in the stored rows, from the tag's definition
// (which stored corner is the picture's top left, and whether the stored
// rows run across or down the picture).
std::pair<std::size_t, std::size_t> storedPixel(int orientation, std::size_t height,
                                                std::size_t width, std::size_t r, std::size_t c) {
  // Orientations 5 to 8 swap the axes, so there r runs below the stored width and c below the
  // stored height; outside those ranges the unsigned subtractions would wrap. For orientation 6 of
  // a 2 x 3 image, displayed (0, 0) is stored at (2 - 1 - 0, 0) = (1, 0). Orientation 1 takes the
  // default.
  switch (orientation) {
    case 2: return {r, width - 1 - c};
    case 3: return {height - 1 - r, width - 1 - c};
    case 4: return {height - 1 - r, c};
    case 5: return {c, r};
    case 6: return {height - 1 - c, r};
    case 7: return {height - 1 - c, width - 1 - r};
    case 8: return {c, width - 1 - r};
    default: return {r, c};
  }
}

// The array a TIFF page stands for, orientation applied, in column-major
// order; min-is-white inverted to the full range of the samples.
std::vector<double> tiffValues(TiffFixture f) {
  // Fills an empty fixture with the same numbers as the writer does, so a test can pass the
  // fixture it wrote, unchanged.
  if (f.values.empty()) f.values = numberedValues(f);
  // From orientation 5 on the picture lies on its side: rows and columns trade places, and a
  // stored 5 x 7 image is expected as 7 x 5.
  const bool transposed = f.orientation >= 5;
  const std::size_t rows = transposed ? f.width : f.height;
  const std::size_t columns = transposed ? f.height : f.width;
  std::vector<double> values(rows * columns * f.samples);
  for (std::size_t p = 0; p < f.samples; ++p) {
    for (std::size_t c = 0; c < columns; ++c) {
      for (std::size_t r = 0; r < rows; ++r) {
        const auto [i, j] = storedPixel(f.orientation, f.height, f.width, r, c);
        const double stored = f.values[(i * f.width + j) * f.samples + p];
        // The index on the left counts displayed pixels, column-major with planes outermost, while
        // the stored sample was found through storedPixel. For min-is-white at 8 bits, 100 becomes
        // 255 - 100 = 155. The shift works for 8 and 16 bits; it must not be reached with 32-bit
        // samples, for which it would overflow an int.
        values[(p * columns + c) * rows + r] =
            f.photometric == PHOTOMETRIC_MINISWHITE ? (1 << f.bits) - 1 - stored : stored;
      }
    }
  }
  return values;
}

// ---- Round trips ------------------------------------------------------------

struct RoundTrip {
  const char* name;
  const char* extension;
  qzClassID classID;
  Dims dims;
};

class ImageRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(ImageRoundTrip, ReadsBackWhatItWrote) {
  const RoundTrip& c = GetParam();
  // The extension is how writeImage and readImage are told the format, so the rows also vary its
  // spelling: .tif, .tiff and .TIF.
  const std::string path = tempPath(std::string(c.name) + c.extension);
  qz::ArrayPtr written = numbered(c.classID, c.dims);
  qzrun::writeImage(path, written.get());
  qz::ArrayPtr read = qzrun::readImage(path);
  // Also compares the class, so a single image that came back as double would fail even with equal
  // values.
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

// ---- PNG as libpng gives it ---------------------------------------------------

// 16-bit samples are big-endian in the file: the bytes 01 02 are 258.
TEST(PngFiles, SixteenBitSamplesReadAsTheFileDefinesThem) {
  const std::string path = tempPath("bytes16.png");
  PngFixture f;
  f.width = 2;
  f.height = 1;
  f.depth = 16;
  // The two bytes of each sample differ, so the order in which they are read shows: swapped, the
  // samples would be 513 and 255 instead of 258 and 65280.
  f.bytes = {0x01, 0x02, 0xFF, 0x00};
  writeLibraryPng(path, f);
  qz::ArrayPtr image = qzrun::readImage(path);
  EXPECT_TRUE(sameValues(valuesOf(image.get()), {258, 65280}));
}

// What qzrun writes, read through libpng without any transform.
TEST(PngFiles, SixteenBitSamplesAreWrittenAsTheFileDefinesThem) {
  const std::string path = tempPath("written16.png");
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
  // The size comes from the file's own header: two 16-bit gray pixels give 4 bytes. A file written
  // with more channels or another depth would give a row of another length and fail the comparison
  // below. With no swap requested, libpng returns 16-bit samples in the order the file has them.
  std::vector<unsigned char> row(png_get_rowbytes(png, info));
  png_read_row(png, row.data(), nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  EXPECT_EQ(row, (std::vector<unsigned char>{0x01, 0x02, 0xFF, 0x00}));
}

struct PngCase {
  std::string name;
  PngFixture fixture;
};

class PngRead : public ::testing::TestWithParam<PngCase> {};

TEST_P(PngRead, GivesTheValuesLibpngWrote) {
  const PngCase& c = GetParam();
  const std::string path = tempPath(c.name + ".png");
  writeLibraryPng(path, c.fixture);
  PngFixture f = c.fixture;
  // pngValues reads the bytes directly, so this copy gets the same numbered bytes that
  // writeLibraryPng put into its own.
  if (f.bytes.empty()) f.bytes = numberedBytes(pngRowBytes(f) * f.height);
  qz::ArrayPtr image = qzrun::readImage(path);
  // A grayscale image is expected as a plain matrix, without a third dimension of 1; only RGB adds
  // one.
  Dims dims = {f.height, f.width};
  if (f.colour == PNG_COLOR_TYPE_RGB) dims.push_back(3);
  EXPECT_EQ(qz::dimsOf(image.get()), dims);
  EXPECT_TRUE(sameValues(valuesOf(image.get()), pngValues(f)));
}

// Height comes before width, as in the dimensions of an array and the reverse of png_set_IHDR. The
// bytes are left empty, so the writer numbers them.
PngFixture pngOf(std::uint32_t height, std::uint32_t width, int colour, int depth, int interlace) {
  PngFixture f;
  f.height = height;
  f.width = width;
  f.colour = colour;
  f.depth = depth;
  f.interlace = interlace;
  return f;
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
        PngCase{"Adam7Rgb16", pngOf(17, 11, PNG_COLOR_TYPE_RGB, 16, PNG_INTERLACE_ADAM7)}),
    RowName());

// ---- TIFF as libtiff gives it -------------------------------------------------

// The eight orientations of a 2 x 3 image whose stored rows are 1 2 3 and
// 4 5 6, as the picture is displayed (worked by hand from the tag's
// definition), in column-major order.
TEST(TiffFiles, EveryOrientationReadsAsThePictureIsDisplayed) {
  // The expected arrays are written out and do not pass through storedPixel, so this test would
  // show a mistake that the reader and that helper had in common.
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
  // The displayed size: a stored 5 x 7 RGB page with orientation 6 must come back as 7 x 5 x 3.
  // This is checked apart from the values, whose flat list says nothing about the shape.
  Dims dims = f.orientation >= 5 ? Dims{f.width, f.height} : Dims{f.height, f.width};
  if (f.samples == 3) dims.push_back(3);
  EXPECT_EQ(qz::dimsOf(image.get()), dims);
  EXPECT_TRUE(sameValues(valuesOf(image.get()), tiffValues(f)));
}

TiffFixture tiffOf(std::uint32_t height, std::uint32_t width, std::uint16_t samples,
                   std::uint16_t bits, std::uint16_t orientation = 1) {
  TiffFixture f;
  f.height = height;
  f.width = width;
  f.samples = samples;
  f.bits = bits;
  f.orientation = orientation;
  // Three samples mean RGB and any other number min-is-black; a caller that wants another colour
  // model must set it afterwards, as tiffWith and minIsWhite do.
  f.photometric = samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  f.rowsPerStrip = 2;
  return f;
}

// This helper and the ones after it take a fixture by value and return the changed copy, so they
// can be nested in a table row, as in tiled(separate(tiffOf(...))).
TiffFixture separate(TiffFixture f) {
  f.planar = PLANARCONFIG_SEPARATE;
  return f;
}
// TIFF requires the sides of a tile to be multiples of 16, so another side passed here has to be
// one too.
TiffFixture tiled(TiffFixture f, std::uint32_t side = 16) {
  f.tileSide = side;
  return f;
}
TiffFixture compressed(TiffFixture f, std::uint16_t compression) {
  f.compression = compression;
  return f;
}
TiffFixture backwards(TiffFixture f) {
  f.stripsBackwards = true;
  return f;
}
TiffFixture minIsWhite(TiffFixture f) {
  f.photometric = PHOTOMETRIC_MINISWHITE;
  return f;
}
// Sets the format but not the width: the fixture must already have 32 or 64 bits, its final size
// and no values, since the values are appended here.
TiffFixture floating(TiffFixture f) {
  f.format = SAMPLEFORMAT_IEEEFP;
  for (std::size_t k = 0; k < static_cast<std::size_t>(f.height) * f.width * f.samples; ++k) {
    // Eighths are exact in binary, so the same number survives as float and as double and can be
    // compared without a tolerance: -3, -2.875, -2.75 and so on.
    f.values.push_back(static_cast<double>(k) / 8 - 3);
  }
  return f;
}

// Every orientation of a non-square RGB image in strips of 2 rows (the last
// one short), interleaved and plane by plane, in tiles with ragged edges;
// compressed strips; min-is-white inverted, never read raw; strips that
// follow one another in the file over several blocks of rows, and strips
// stored last first, which cannot be read as one run.
INSTANTIATE_TEST_SUITE_P(
    Layouts, TiffRead,
    ::testing::Values(TiffCase{"Rgb16TopLeft", tiffOf(5, 7, 3, 16, 1)},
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
                      TiffCase{"Gray16Deflate",
                               compressed(tiffOf(300, 9, 1, 16), COMPRESSION_ADOBE_DEFLATE)},
                      TiffCase{"Rgb8Lzw", compressed(tiffOf(9, 5, 3, 8, 5), COMPRESSION_LZW)},
                      TiffCase{"Gray8PackBitsTiled",
                               tiled(compressed(tiffOf(17, 17, 1, 8), COMPRESSION_PACKBITS))},
                      TiffCase{"Gray16ManyBlocks", tiffOf(600, 5, 1, 16)},
                      TiffCase{"Gray16StripsBackwards", backwards(tiffOf(9, 5, 1, 16))},
                      TiffCase{"Rgb8PlanesBackwards", backwards(separate(tiffOf(5, 7, 3, 8)))},
                      TiffCase{"Gray8MinIsWhite", minIsWhite(tiffOf(3, 4, 1, 8))},
                      TiffCase{"Gray16MinIsWhiteRotated", minIsWhite(tiffOf(3, 4, 1, 16, 6))}),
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
  // The pages hold 6, 12 and 2 samples and differ in depth and orientation, so settings or data
  // taken from the wrong page show up in the values.
  const std::vector<TiffFixture> pages = {tiffOf(2, 3, 1, 8), tiffOf(4, 1, 3, 16, 6),
                                          tiffOf(1, 2, 1, 16)};
  writeLibraryTiff(path, pages);
  const std::string refusal = refusalOf([&] { qzrun::readImage(path); });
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
  const std::string noPage = refusalOf([&] { qzrun::readImage(path + "[3]"); });
  EXPECT_NE(noPage.find("there is no page 3"), std::string::npos) << noPage;
  EXPECT_EQ(noPage.find("'" + path + "'"), std::string::npos) << noPage;
  // A selector that is not a number also has to end in a usage error, one that explains how pages
  // are counted, and not in a search for a file of that name.
  EXPECT_NE(refusalOf([&] { qzrun::loadArgument(path + "[one]"); }).find("counted from 0"),
            std::string::npos);
}

TEST(TiffFiles, TheOnlyPageOfAFileMayBeChosen) {
  const std::string path = tempPath("onepage.tif");
  writeLibraryTiff(path, {tiffOf(2, 3, 1, 8)});
  EXPECT_TRUE(
      sameValues(valuesOf(qzrun::readImage(path + "[0]").get()), tiffValues(tiffOf(2, 3, 1, 8))));
  // One past the only page: the message must use the singular here, where the file of three above
  // says "pages".
  EXPECT_NE(refusalOf([&] { qzrun::readImage(path + "[1]"); }).find("has 1 page"),
            std::string::npos);
}

// ---- Refusals -------------------------------------------------------------------

struct Refusal {
  // The name includes the extension, which tells readImage the format, so the same text can be
  // tried as text.png and as text.tif. The two "missing" rows use a writer that creates nothing.
  std::string name;
  std::function<void(const std::string&)> write;
  std::string says;
};

class RefusedImage : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedImage, IsAUsageErrorThatSaysWhatTheFileHolds) {
  const Refusal& c = GetParam();
  const std::string path = tempPath(c.name);
  c.write(path);
  const std::string refusal = refusalOf([&] { qzrun::readImage(path); });
  EXPECT_NE(refusal.find(c.says), std::string::npos) << "refusal: " << refusal;
}

std::function<void(const std::string&)> png(int colour, int depth, bool transparency = false) {
  // The arguments are captured by copy because the table is built before the tests run, and the
  // function is called only when its test does, long after this call has returned. The file is
  // thus written by the test that needs it.
  return [=](const std::string& path) {
    PngFixture f = pngOf(2, 3, colour, depth, PNG_INTERLACE_NONE);
    f.transparency = transparency;
    writeLibraryPng(path, f);
  };
}

std::function<void(const std::string&)> tiff(TiffFixture f) {
  return [=](const std::string& path) { writeLibraryTiff(path, {f}); };
}

TiffFixture tiffWith(std::uint16_t samples, std::uint16_t bits, std::uint16_t format,
                     std::uint16_t photometric) {
  TiffFixture f = tiffOf(2, 3, samples, bits);
  // Format and colour model are set after tiffOf, which chooses a colour model of its own from the
  // number of samples.
  f.format = format;
  f.photometric = photometric;
  // Explicit zeros for the 2 x 3 pixels: left empty, the values would be numbered by the writer,
  // and several of these sample types have no encoding in putSample.
  f.values.assign(6 * samples, 0);
  return f;
}

std::function<void(const std::string&)> text(const char* contents) {
  // Only the pointer is captured, so the text must outlive the table, as a string literal does.
  return [=](const std::string& path) { std::ofstream(path) << contents; };
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedImage,
    ::testing::Values(
        Refusal{"grayalpha.png", png(PNG_COLOR_TYPE_GRAY_ALPHA, 8), "grayscale images with alpha"},
        Refusal{"rgba.png", png(PNG_COLOR_TYPE_RGB_ALPHA, 16), "RGB images with alpha"},
        Refusal{"palette.png", png(PNG_COLOR_TYPE_PALETTE, 8), "palette (indexed-colour)"},
        Refusal{"colourkey.png", png(PNG_COLOR_TYPE_GRAY, 8, true), "transparent colour (tRNS)"},
        Refusal{"onebit.png", png(PNG_COLOR_TYPE_GRAY, 1), "1-bit images"},
        Refusal{"fourbit.png", png(PNG_COLOR_TYPE_GRAY, 4), "4-bit images"},
        Refusal{"int32.tif", tiff(tiffWith(1, 32, SAMPLEFORMAT_INT, PHOTOMETRIC_MINISBLACK)),
                "32-bit signed integer TIFF"},
        Refusal{"uint32.tif", tiff(tiffWith(1, 32, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK)),
                "32-bit unsigned integer TIFF"},
        Refusal{"half.tif", tiff(tiffWith(1, 16, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK)),
                "16-bit floating-point TIFF"},
        Refusal{"complex.tif",
                tiff(tiffWith(1, 64, SAMPLEFORMAT_COMPLEXIEEEFP, PHOTOMETRIC_MINISBLACK)),
                "64-bit complex floating-point (two 32-bit parts) TIFF"},
        Refusal{"complexint.tif",
                tiff(tiffWith(1, 32, SAMPLEFORMAT_COMPLEXINT, PHOTOMETRIC_MINISBLACK)),
                "32-bit complex integer (two 16-bit parts) TIFF"},
        Refusal{"rgba.tif", tiff(tiffWith(4, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB)),
                "RGB with 1 extra sample (4 samples per pixel)"},
        Refusal{"grayalpha.tif",
                [](const std::string& path) {
                  TIFF* file = TIFFOpen(path.c_str(), "w");
                  // TiffFixture has no field for extra samples, so this page is written directly.
                  // The tag marks one of the two samples as alpha, which leaves one for gray.
                  // SamplesPerPixel is set before it, because libtiff checks the count of extra
                  // samples against that number.
                  const std::uint16_t alpha[] = {EXTRASAMPLE_UNASSALPHA};
                  TIFFSetField(file, TIFFTAG_IMAGEWIDTH, 1);
                  TIFFSetField(file, TIFFTAG_IMAGELENGTH, 1);
                  TIFFSetField(file, TIFFTAG_SAMPLESPERPIXEL, 2);
                  TIFFSetField(file, TIFFTAG_BITSPERSAMPLE, 8);
                  TIFFSetField(file, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
                  TIFFSetField(file, TIFFTAG_EXTRASAMPLES, 1, alpha);
                  unsigned char pixel[2] = {};
                  TIFFWriteEncodedStrip(file, 0, pixel, 2);
                  TIFFClose(file);
                },
                "grayscale with alpha (2 samples per pixel)"},
        Refusal{"cmyk.tif", tiff(tiffWith(4, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_SEPARATED)),
                "separated (CMYK) TIFF"},
        Refusal{"palette.tif", tiff(tiffWith(1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_PALETTE)),
                "palette (indexed-colour) TIFF"},
        Refusal{"ycbcr.tif", tiff(tiffWith(3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_YCBCR)), "YCbCr"},
        Refusal{"bilevel.tif", tiff(tiffWith(1, 1, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK)),
                "1-bit unsigned integer TIFF"},
        Refusal{"whitefloat.tif",
                tiff(tiffWith(1, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISWHITE)),
                "min-is-white floating-point TIFF"},
        Refusal{"text.png", text("not an image"), "not a PNG file"},
        Refusal{"text.tif", text("not an image"), "not a TIFF file"},
        Refusal{"missing.png", [](const std::string&) {}, "cannot open"},
        Refusal{"missing.tif", [](const std::string&) {}, "cannot open"}),
    [](const auto& row) {
      std::string name = row.param.name;
      // gtest allows only letters, digits and underscores in these names, so the dot goes:
      // rgba.png and rgba.tif become rgbapng and rgbatif and stay distinct. Each name in the table
      // must contain a dot, since erase throws when find returns npos.
      name.erase(name.find('.'), 1);
      return name;
    });

struct WriteRefusal {
  std::string name;
  const char* extension;
  qzClassID classID;
  Dims dims;
  qzComplexity complexity;
  std::string says;
};

class RefusedWrite : public ::testing::TestWithParam<WriteRefusal> {};

TEST_P(RefusedWrite, SaysWhatTheFormatTakes) {
  const WriteRefusal& c = GetParam();
  const std::string path = tempPath("refused-" + c.name + c.extension);
  // The elements are never set: the refusal has to follow from the class, the dimensions and the
  // complexity alone.
  qz::ArrayPtr array = qz::makeArray(c.classID, c.dims, c.complexity);
  const std::string refusal = refusalOf([&] { qzrun::writeImage(path, array.get()); });
  EXPECT_NE(refusal.find(c.says), std::string::npos) << "refusal: " << refusal;
}

// Each row breaks one rule: class, number of planes, number of dimensions, an empty side, or
// complexity. The class depends on the format, as single is refused for PNG here but makes the
// round trip as TIFF above.
INSTANTIATE_TEST_SUITE_P(
    Arrays, RefusedWrite,
    ::testing::Values(
        WriteRefusal{"SingleAsPng",
                     ".png",
                     qzSINGLE_CLASS,
                     {2, 2},
                     qzREAL,
                     "cannot write single 2x2 as an image: a PNG image takes uint8 or uint16"},
        WriteRefusal{"Int16AsTiff",
                     ".tif",
                     qzINT16_CLASS,
                     {2, 2},
                     qzREAL,
                     "cannot write int16 2x2 as an image: a TIFF image takes uint8, uint16, "
                     "single or double"},
        WriteRefusal{"FourPlanes", ".png", qzUINT8_CLASS, {2, 2, 4}, qzREAL, "uint8 2x2x4"},
        WriteRefusal{
            "FourDimensions", ".tif", qzUINT8_CLASS, {2, 2, 3, 2}, qzREAL, "uint8 2x2x3x2"},
        WriteRefusal{"NoRows",
                     ".png",
                     qzUINT8_CLASS,
                     {0, 3},
                     qzREAL,
                     "each side must be 1 to 2147483647 pixels"},
        WriteRefusal{"Complex",
                     ".tif",
                     qzUINT16_CLASS,
                     {2, 2},
                     qzCOMPLEX,
                     "cannot write complex uint16 2x2"}),
    RowName());

// Every prefix of a good file, and the file with bytes of its data
// overwritten, is refused: never a crash, never a silently short image.
TEST(ImageFiles, TruncatedAndCorruptFilesAreUsageErrors) {
  for (const char* extension : {".png", ".tif"}) {
    const std::string good = tempPath(std::string("good") + extension);
    qzrun::writeImage(good, numbered(qzUINT16_CLASS, {16, 16, 3}).get());
    std::ifstream in(good, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string damaged = tempPath(std::string("damaged") + extension);
    // Five lengths stand for the prefixes: an empty file, the 8 bytes of a PNG signature or a
    // classic TIFF header, a quarter, a half, and a file that lacks only its last byte.
    for (std::size_t length :
         {std::size_t{0}, std::size_t{8}, bytes.size() / 4, bytes.size() / 2, bytes.size() - 1}) {
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before readImage opens the file. Opening it also empties what the previous length left
      // there.
      std::ofstream(damaged, std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(length));
      EXPECT_NE(refusalOf([&] { qzrun::readImage(damaged); }), "")
          << extension << " cut to " << length << " bytes";
    }
    // PNG chunks carry a checksum, so changed bytes can be detected. TIFF has none for its
    // samples, and a changed sample there can simply read as another value.
    if (std::string(extension) == ".png") {
      std::string corrupt = bytes;
      // Sixteen bytes from the middle on. XOR with a value other than zero changes each of them,
      // whatever it was, while the length of the file stays the same.
      for (std::size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 16; ++i) corrupt[i] ^= 0x5A;
      std::ofstream(damaged, std::ios::binary)
          .write(corrupt.data(), static_cast<std::streamsize>(corrupt.size()));
      EXPECT_NE(refusalOf([&] { qzrun::readImage(damaged); }), "") << "corrupt PNG data";
    }
  }
}

// ---- Memory bounded by the file --------------------------------------------------

// A PNG of libpng's header for the claimed size, an empty data chunk and
// the end chunk.
void writePngHeaderOnly(const std::string& path, std::uint32_t width, std::uint32_t height,
                        int colour, int depth) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  // Raises libpng's own limits on width and height to the largest the format allows, so that the
  // writer does not reject a claimed size. It has to come before png_set_IHDR, which checks them.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_IHDR(png, info, width, height, depth, colour, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // libpng's part ends here without png_write_end, as no image data was ever given to it; the
  // remaining chunks go straight to the same FILE, after the header.
  png_destroy_write_struct(&png, &info);
  const char chunks[] = "\0\0\0\0IDAT\x35\xAF\x06\x1E\0\0\0\0IEND\xAE\x42\x60\x82";
  // The string contains zero bytes, so its length is taken from sizeof, less the terminating zero;
  // strlen would stop at once.
  std::fwrite(chunks, 1, sizeof chunks - 1, file);
  std::fclose(file);
}

// A TIFF whose header claims the size and whose one strip or tile holds 64
// bytes.
void writeTiffClaim(const std::string& path, std::uint32_t width, std::uint32_t height,
                    std::uint16_t compression, std::uint32_t tileSide) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  unsigned char data[64] = {};
  if (tileSide > 0) {
    // At 60000 x 60000 with a side of 32768 the image needs a grid of 2 x 2 tiles, of which only
    // the first is given any data.
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tileSide);
    TIFFSetField(t, TIFFTAG_TILELENGTH, tileSide);
    // The raw call stores the 64 bytes as they are, without passing them through the compressor
    // named in the tag. The encoding call would expect pixels and compress them.
    TIFFWriteRawTile(t, 0, data, sizeof data);
  } else {
    // One strip is declared to hold all the rows, so at 60000 x 60000 its 64 bytes stand for 3.6
    // thousand million pixels.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
    TIFFWriteRawStrip(t, 0, data, sizeof data);
  }
  TIFFClose(t);
}

// No address-space bound can be set under the sanitizer; the messages are
// still checked there.
constexpr bool addressSpaceBounded = !qztest::underAddressSanitizer;

// How a child process that may grow its address space by at most 64 MiB
// ended reading the file: 0 read, 1 refused, 2 out of memory.
int boundedRead(const std::string& path) {
  // The limit is set in a child process so that it does not stay in force for the other tests, and
  // the exit status carries the result back. The child leaves through _exit, which skips the exit
  // handlers and buffered output it inherited from the test program.
  const pid_t child = fork();
  if (child == 0) {
    long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    // The first number in statm is the size of the address space in pages. Status 4 means that the
    // bound could not be set up, which keeps such a failure apart from the results of the read.
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(4);
    std::fclose(statm);
    // RLIMIT_AS counts what is already mapped, so the bound is the present size plus 64 MiB. With
    // 10000 pages of 4096 bytes that is 40960000 + 67108864 = 108068864 bytes.
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{64} << 20);
    const rlimit bound = {limit, limit};
    if (setrlimit(RLIMIT_AS, &bound) != 0) _exit(4);
    try {
      qzrun::readImage(path);
      _exit(0);
    } catch (const qzrun::UsageError&) {
      _exit(1);
    } catch (const std::bad_alloc&) {
      _exit(2);
    } catch (...) {
      // Anything else thrown gets a status of its own, so it counts neither as a refusal nor as
      // running out of memory.
      _exit(3);
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal has no exit status and gives -1, so a crash matches none of the
  // results a test expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Claim {
  std::string name;
  std::function<void(const std::string&)> write;
  std::string says;
};

class ClaimedSize : public ::testing::TestWithParam<Claim> {};

// Files of a few hundred bytes whose headers claim from 0.8 to 24 GiB.
TEST_P(ClaimedSize, IsRefusedBeforeAnythingOfItsSizeIsAllocated) {
  const Claim& c = GetParam();
  const std::string path = tempPath(c.name);
  c.write(path);
  // The bounded read comes first and shows how the refusal was reached; its child can pass back
  // only a number. The read below runs in this process, without the bound, to get at the message.
  if (addressSpaceBounded) {
    EXPECT_EQ(boundedRead(path), 1) << "1: refused; 2: ran out of memory";
  }
  const std::string refusal = refusalOf([&] { qzrun::readImage(path); });
  EXPECT_NE(refusal.find(c.says), std::string::npos) << "refusal: " << refusal;
}

// The sizes sit on both sides of the cap. 65000 x 65000 is 4225000000 bytes, just under 4 GiB
// (4294967296), so it is the file's own length that must refuse it. 65535 x 65535 RGB at 16 bits
// is 25769017350 bytes, about 24 GiB, and falls to the cap.
INSTANTIATE_TEST_SUITE_P(
    Files, ClaimedSize,
    ::testing::Values(
        // 0.84 GiB of 8-bit samples: within the cap, which counts one byte
        // a sample, but not within the file.
        Claim{"gray8.png", [](const std::string& p) { writePngHeaderOnly(p, 30000, 30000, 0, 8); },
              "more than its"},
        Claim{"gray8big.png",
              [](const std::string& p) { writePngHeaderOnly(p, 65000, 65000, 0, 8); },
              "more than its"},
        Claim{"rgb16.png", [](const std::string& p) { writePngHeaderOnly(p, 65535, 65535, 2, 16); },
              "is over the 4 GiB"},
        Claim{"strip.tif",
              [](const std::string& p) { writeTiffClaim(p, 60000, 60000, COMPRESSION_NONE, 0); },
              "bytes of uncompressed data can hold"},
        Claim{"deflate.tif",
              [](const std::string& p) {
                // Deflate expands by at most about 1032 to 1, so 64 bytes can yield some 66000
                // bytes at best, far from the 3600000000 claimed.
                writeTiffClaim(p, 60000, 60000, COMPRESSION_ADOBE_DEFLATE, 0);
              },
              "of deflate-compressed data"},
        Claim{"tiles.tif",
              [](const std::string& p) { writeTiffClaim(p, 60000, 60000, COMPRESSION_LZW, 32768); },
              "of LZW-compressed data"}),
    [](const auto& row) {
      std::string name = row.param.name;
      // Removes the dot for gtest's sake, as in the table of refused files, so each name here
      // needs one too.
      name.erase(name.find('.'), 1);
      return name;
    });

// The bound itself leaves room for a real image of a few megabytes.
TEST(ImageFiles, ARealImageReadsWithinTheBound) {
  if (!addressSpaceBounded) GTEST_SKIP() << "no address-space bound under the sanitizer";
  const std::string path = tempPath("bounded.tif");
  // 1024 x 1024 samples of 2 bytes are 2 MiB, a small part of the 64 MiB allowed. The image is
  // written before the fork, so making it does not count against the bound.
  qzrun::writeImage(path, numbered(qzUINT16_CLASS, {1024, 1024}).get());
  EXPECT_EQ(boundedRead(path), 0);
}

}  // namespace
