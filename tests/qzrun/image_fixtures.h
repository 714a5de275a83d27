// Test support for the image readers and writers: images of numbered
// values, PNG and TIFF files written by libpng and libtiff themselves from
// a description, and the array each such file stands for, worked out from
// the formats' definitions apart from the readers.
#ifndef QZRUN_TESTS_IMAGE_FIXTURES_H
#define QZRUN_TESTS_IMAGE_FIXTURES_H

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "file_error.h"
#include "moduletest.h"
#include "values.h"

namespace qzimagetest {

using Dims = std::vector<qzSize64>;

inline std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "qzimg-" + std::to_string(getpid()) + "-" + name;
}

// Distinct values for every element, so a transposed or shifted read shows.
inline qz::ArrayPtr numbered(qzClassID classID, const Dims& dims) {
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

inline ::testing::AssertionResult sameArray(const qzArray* a, const qzArray* b) {
  if (qzGetClassID(a) != qzGetClassID(b)) {
    return ::testing::AssertionFailure() << qzGetClassName(a) << " against " << qzGetClassName(b);
  }
  if (qz::dimsOf(a) != qz::dimsOf(b)) return ::testing::AssertionFailure() << "dimensions differ";
  return qzruntest::sameValues(qzruntest::valuesOf(a), qzruntest::valuesOf(b));
}

// The usage error's text, or "" when there was none.
inline std::string refusalOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const qzrun::UsageError& error) {
    return error.what();
  }
  return "";
}

// The reason of the FileError the action throws ("" when it throws none):
// what follows the file's name in the message qzrun words.
inline std::string reasonOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const qzrun::FileError& error) {
    return error.reason();
  }
  return "";
}

// A PNG written by libpng from rows of bytes as the file holds them (16-bit
// samples big-endian, as PNG defines them).
struct PngFixture {
  std::uint32_t width = 3;
  std::uint32_t height = 2;
  int colour = PNG_COLOR_TYPE_GRAY;
  int depth = 8;
  int interlace = PNG_INTERLACE_NONE;
  bool transparency = false;
  std::vector<unsigned char> bytes;  // height rows; empty: numbered bytes
  std::vector<png_color> palette;    // empty: all black, as many as the depth allows
  // Called before the header is written, to add chunks (gAMA, sRGB, ...).
  std::function<void(png_structp, png_infop)> chunks;
};

inline int channelsOf(int colour) {
  switch (colour) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
  }
}

inline std::size_t pngRowBytes(const PngFixture& f) {
  return (static_cast<std::size_t>(f.width) * channelsOf(f.colour) * f.depth + 7) / 8;
}

inline std::vector<unsigned char> numberedBytes(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(i * 37 + 11);
  return bytes;
}

inline void writeLibraryPng(const std::string& path, PngFixture f) {
  if (f.bytes.empty()) f.bytes = numberedBytes(pngRowBytes(f) * f.height);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, f.width, f.height, f.depth, f.colour, f.interlace,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (f.colour == PNG_COLOR_TYPE_PALETTE) {
    std::vector<png_color> palette = f.palette;
    if (palette.empty()) palette.assign(std::size_t{1} << std::min(f.depth, 8), png_color{});
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    // Indices beyond the palette are written as given, for the readers'
    // checks.
    png_set_check_for_invalid_index(png, 0);
  }
  if (f.chunks) f.chunks(png, info);
  if (f.transparency && f.colour == PNG_COLOR_TYPE_PALETTE) {
    png_byte alpha[] = {0, 128};
    png_set_tRNS(png, info, alpha, 2, nullptr);
  } else if (f.transparency) {
    png_color_16 key = {};
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  png_write_info(png, info);
  std::vector<png_bytep> rows(f.height);
  for (std::uint32_t r = 0; r < f.height; ++r) rows[r] = f.bytes.data() + r * pngRowBytes(f);
  png_write_image(png, rows.data());  // all seven passes when interlaced
  png_write_end(png, info);           // with the chunks that follow the image data
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

// The chunks of an animated PNG, for PngFixture::chunks: an acTL chunk
// that claims `frames` frames and `controls` fcTL chunks, the first before
// the image data when firstIsImage (the image is then frame 0), the others
// after it.
inline std::function<void(png_structp, png_infop)> animation(png_uint_32 frames,
                                                             std::size_t controls,
                                                             bool firstIsImage) {
  return [=](png_structp png, png_infop header) {
    static unsigned char actl[8] = {};
    static unsigned char fctl[26] = {0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 2};
    for (int k = 0; k < 4; ++k) actl[k] = static_cast<unsigned char>(frames >> (24 - 8 * k));
    std::vector<png_unknown_chunk> chunks(1 + controls);
    std::memcpy(chunks[0].name, "acTL", 5);
    chunks[0].data = actl;
    chunks[0].size = sizeof actl;
    chunks[0].location = PNG_HAVE_IHDR;
    for (std::size_t k = 1; k <= controls; ++k) {
      std::memcpy(chunks[k].name, "fcTL", 5);
      chunks[k].data = fctl;
      chunks[k].size = sizeof fctl;
      chunks[k].location = k == 1 && firstIsImage ? PNG_HAVE_IHDR : PNG_AFTER_IDAT;
    }
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
    png_set_unknown_chunks(png, header, chunks.data(), static_cast<int>(chunks.size()));
  };
}

// The array a PNG's bytes stand for: samples as PNG defines them (those of
// fewer than 8 bits packed from each byte's high bit on, as stored),
// placed row r, column c, plane p.
inline std::vector<double> pngValues(PngFixture f) {
  if (f.bytes.empty()) f.bytes = numberedBytes(pngRowBytes(f) * f.height);
  const std::size_t channels = channelsOf(f.colour);
  const std::size_t h = f.height;
  const std::size_t w = f.width;
  std::vector<double> values(h * w * channels);
  for (std::size_t r = 0; r < h; ++r) {
    for (std::size_t c = 0; c < w; ++c) {
      for (std::size_t p = 0; p < channels; ++p) {
        const unsigned char* at = f.bytes.data() + r * pngRowBytes(f);
        const std::size_t m = c * channels + p;
        values[(p * w + c) * h + r] =
            f.depth == 16 ? at[2 * m] * 256.0 + at[2 * m + 1]
            : f.depth == 8
                ? at[m]
                : (at[m * f.depth / 8] >> (8 - f.depth - m * f.depth % 8)) & ((1 << f.depth) - 1);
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
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint32_t rowsPerStrip = 1;
  std::uint32_t tileSide = 0;    // 0: strips
  bool stripsBackwards = false;  // the last strip first in the file
  std::uint16_t fillOrder = FILLORDER_MSB2LSB;
  std::vector<std::uint16_t> extraSamples;  // ExtraSamples; empty: no such tag
  std::vector<std::uint16_t> colourMap;     // R, G, B of each entry; empty: all 0
  std::string description;                  // ImageDescription; empty: none
  std::vector<double> values;               // height x width x samples; empty: numbered
};

inline std::vector<double> numberedValues(const TiffFixture& f) {
  std::vector<double> values(static_cast<std::size_t>(f.width) * f.height * f.samples);
  const double scale = f.bits == 16 ? 257 : 1;
  const std::size_t range = f.bits < 8 ? std::size_t{1} << f.bits : 251;
  for (std::size_t k = 0; k < values.size(); ++k) values[k] = ((k * 37 + 11) % range) * scale;
  return values;
}

// The bytes of one sample as libtiff takes them (native order).
inline void putSample(unsigned char* at, const TiffFixture& f, double value) {
  if (f.format == SAMPLEFORMAT_IEEEFP && f.bits == 32) {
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
inline void writeLibraryTiff(const std::string& path, std::vector<TiffFixture> pages,
                             const char* mode = "w") {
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
    TIFFSetField(tiff, TIFFTAG_FILLORDER, f.fillOrder);
    if (!f.extraSamples.empty()) {
      TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(f.extraSamples.size()),
                   f.extraSamples.data());
    }
    if (!f.description.empty()) TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, f.description.c_str());
    if (f.photometric == PHOTOMETRIC_PALETTE) {
      const std::size_t entries = std::size_t{1} << f.bits;
      std::vector<std::uint16_t> map[3];
      for (std::size_t p = 0; p < 3; ++p) {
        map[p].assign(entries, 0);
        for (std::size_t k = 0; k < entries && !f.colourMap.empty(); ++k) {
          map[p][k] = f.colourMap[3 * k + p];
        }
      }
      TIFFSetField(tiff, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
    }
    const bool separate = f.planar == PLANARCONFIG_SEPARATE;
    const std::size_t size = f.bits / 8 == 0 ? 1 : f.bits / 8;
    const std::uint32_t samples = separate ? 1 : f.samples;
    const std::uint32_t planes = separate ? f.samples : 1;
    // One block of whole rows of one plane, padded to blockWidth pixels;
    // samples of fewer than 8 bits packed from each byte's high bit on, each
    // row starting on a byte.
    const auto block = [&](std::uint32_t plane, std::uint32_t y, std::uint32_t x,
                           std::uint32_t rows, std::uint32_t blockWidth) {
      const std::size_t rowBytes = f.bits < 8 ? (std::size_t{blockWidth} * samples * f.bits + 7) / 8
                                              : std::size_t{blockWidth} * samples * size;
      std::vector<unsigned char> bytes(static_cast<std::size_t>(rows) * rowBytes);
      for (std::uint32_t r = 0; r < rows && y + r < f.height; ++r) {
        for (std::uint32_t c = 0; c < blockWidth && x + c < f.width; ++c) {
          for (std::uint32_t s = 0; s < samples; ++s) {
            const std::size_t k = ((y + r) * std::size_t{f.width} + x + c) * f.samples + plane + s;
            const std::size_t m = std::size_t{c} * samples + s;
            if (f.bits < 8) {
              const std::size_t bit = m * f.bits;
              bytes[r * rowBytes + bit / 8] |= static_cast<unsigned char>(
                  static_cast<unsigned>(f.values[k]) << (8 - f.bits - bit % 8));
            } else {
              putSample(bytes.data() + r * rowBytes + m * size, f, f.values[k]);
            }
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
            TIFFWriteEncodedTile(tiff, TIFFComputeTile(tiff, x, y, 0, plane), bytes.data(),
                                 static_cast<tmsize_t>(bytes.size()));
          }
        }
      }
    } else {
      TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, f.rowsPerStrip);
      const std::uint32_t perPlane = (f.height + f.rowsPerStrip - 1) / f.rowsPerStrip;
      for (std::uint32_t p = 0; p < planes; ++p) {
        for (std::uint32_t k = 0; k < perPlane; ++k) {
          const std::uint32_t plane = f.stripsBackwards ? planes - 1 - p : p;
          const std::uint32_t strip = f.stripsBackwards ? perPlane - 1 - k : k;
          const std::uint32_t y = strip * f.rowsPerStrip;
          std::vector<unsigned char> bytes =
              block(plane, y, 0, std::min(f.rowsPerStrip, f.height - y), f.width);
          TIFFWriteEncodedStrip(tiff, plane * perPlane + strip, bytes.data(),
                                static_cast<tmsize_t>(bytes.size()));
        }
      }
    }
    TIFFWriteDirectory(tiff);
  }
  TIFFClose(tiff);
}

// Where displayed row r, column c of an image stored height x width with
// the given orientation lies in the stored rows, from the tag's definition
// (which stored corner is the picture's top left, and whether the stored
// rows run across or down the picture).
inline std::pair<std::size_t, std::size_t> storedPixel(int orientation, std::size_t height,
                                                       std::size_t width, std::size_t r,
                                                       std::size_t c) {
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
inline std::vector<double> tiffValues(TiffFixture f) {
  if (f.values.empty()) f.values = numberedValues(f);
  const bool transposed = f.orientation >= 5;
  const std::size_t rows = transposed ? f.width : f.height;
  const std::size_t columns = transposed ? f.height : f.width;
  std::vector<double> values(rows * columns * f.samples);
  for (std::size_t p = 0; p < f.samples; ++p) {
    for (std::size_t c = 0; c < columns; ++c) {
      for (std::size_t r = 0; r < rows; ++r) {
        const auto [i, j] = storedPixel(f.orientation, f.height, f.width, r, c);
        const double stored = f.values[(i * f.width + j) * f.samples + p];
        values[(p * columns + c) * rows + r] =
            f.photometric == PHOTOMETRIC_MINISWHITE ? (1 << f.bits) - 1 - stored : stored;
      }
    }
  }
  return values;
}

inline PngFixture pngOf(std::uint32_t height, std::uint32_t width, int colour, int depth,
                        int interlace) {
  PngFixture f;
  f.height = height;
  f.width = width;
  f.colour = colour;
  f.depth = depth;
  f.interlace = interlace;
  return f;
}

inline TiffFixture tiffOf(std::uint32_t height, std::uint32_t width, std::uint16_t samples,
                          std::uint16_t bits, std::uint16_t orientation = 1) {
  TiffFixture f;
  f.height = height;
  f.width = width;
  f.samples = samples;
  f.bits = bits;
  f.orientation = orientation;
  f.photometric = samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  f.rowsPerStrip = 2;
  return f;
}

inline TiffFixture separate(TiffFixture f) {
  f.planar = PLANARCONFIG_SEPARATE;
  return f;
}
inline TiffFixture tiled(TiffFixture f, std::uint32_t side = 16) {
  f.tileSide = side;
  return f;
}
inline TiffFixture compressed(TiffFixture f, std::uint16_t compression) {
  f.compression = compression;
  return f;
}
inline TiffFixture backwards(TiffFixture f) {
  f.stripsBackwards = true;
  return f;
}
inline TiffFixture minIsWhite(TiffFixture f) {
  f.photometric = PHOTOMETRIC_MINISWHITE;
  return f;
}
inline TiffFixture floating(TiffFixture f) {
  f.format = SAMPLEFORMAT_IEEEFP;
  for (std::size_t k = 0; k < static_cast<std::size_t>(f.height) * f.width * f.samples; ++k) {
    f.values.push_back(static_cast<double>(k) / 8 - 3);
  }
  return f;
}

}  // namespace qzimagetest

#endif  // QZRUN_TESTS_IMAGE_FIXTURES_H
