// PNG files through libpng: 8- and 16-bit grayscale and RGB, interlaced or
// not, read a run of rows at a time into the array and written likewise.
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "file_error.h"
#include "files.h"
#include "image_formats.h"
#include "layout.h"

namespace qzrun {

namespace {

// The most bytes deflate can expand one byte of its stream into.
constexpr double deflateRatio = 1032;

// libpng reports errors by longjmp. Each function below that calls libpng
// sets its jump point first and creates no object with a destructor after
// it; what must outlive a jump (the libpng structures, the buffers, the
// array) belongs to its caller.
struct PngError {
  std::jmp_buf jump;
  char message[256] = "";
};

void pngError(png_structp png, png_const_charp message) {
  auto* error = static_cast<PngError*>(png_get_error_ptr(png));
  std::snprintf(error->message, sizeof error->message, "%s", message);
  std::longjmp(error->jump, 1);
}

void pngWarning(png_structp /*png*/, png_const_charp /*message*/) {}

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriter() { png_destroy_write_struct(&png, &info); }
};

// What the header says.
struct PngHeader {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int depth = 0;
  int colour = 0;
  int interlace = 0;
  bool transparency = false;
};

constexpr bool littleEndianHost() { return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__; }

// Returns null on success, otherwise what went wrong.
const char* readPngHeader(std::FILE* file, PngReader* reader, PngError* error, PngHeader* header) {
  reader->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, error, pngError, pngWarning);
  if (reader->png == nullptr) return "out of memory";
  reader->info = png_create_info_struct(reader->png);
  if (reader->info == nullptr) return "out of memory";
  if (setjmp(error->jump)) return error->message;
  png_structp png = reader->png;
  png_infop info = reader->info;
  png_init_io(png, file);
  // Sizes are checked against what the file can hold instead of libpng's
  // fixed limit of a million pixels a side.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  header->depth = png_get_bit_depth(png, info);
  header->colour = png_get_color_type(png, info);
  header->interlace = png_get_interlace_type(png, info);
  header->transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  return nullptr;
}

const char* readPngRows(PngReader* reader, PngError* error, const PngHeader* header,
                        const Geometry* geometry, std::vector<unsigned char>* buffer,
                        RowPlacer* placer) {
  if (setjmp(error->jump)) return error->message;
  png_structp png = reader->png;
  // PNG stores 16-bit samples big-endian; the host's are native.
  if (header->depth == 16 && littleEndianHost()) png_set_swap(png);
  const std::size_t rowBytes = geometry->rowBytes(geometry->channels);
  const std::uint32_t blockRows = blockRowsFor(rowBytes, geometry->height);
  if (header->interlace == PNG_INTERLACE_NONE) {
    for (std::uint32_t first = 0; first < geometry->height; first += blockRows) {
      const std::uint32_t count = std::min(blockRows, geometry->height - first);
      for (std::uint32_t r = 0; r < count; ++r) {
        png_read_row(png, buffer->data() + r * rowBytes, nullptr);
      }
      placer->place(buffer->data(), first, count, geometry->channels, 0);
    }
  } else {
    // Without libpng's row expansion each pass comes as its own smaller
    // image, whose pixels go straight to their places in the array; libpng
    // skips the passes that hold no pixel.
    for (int pass = 0; pass < PNG_INTERLACE_ADAM7_PASSES; ++pass) {
      const std::uint32_t columns = PNG_PASS_COLS(geometry->width, pass);
      const std::uint32_t rows = PNG_PASS_ROWS(geometry->height, pass);
      if (columns == 0 || rows == 0) continue;
      for (std::uint32_t y = 0; y < rows; ++y) {
        png_read_row(png, buffer->data(), nullptr);
        placer->placeSpaced(buffer->data(), PNG_ROW_FROM_PASS_ROW(y, pass),
                            PNG_PASS_START_COL(pass), 1U << PNG_PASS_COL_SHIFT(pass), columns);
      }
    }
  }
  png_read_end(png, nullptr);
  return nullptr;
}

const char* writePngRows(std::FILE* file, PngWriter* writer, PngError* error,
                         const Geometry* geometry, const qzArray* array,
                         std::vector<unsigned char>* buffer) {
  writer->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, error, pngError, pngWarning);
  if (writer->png == nullptr) return "out of memory";
  writer->info = png_create_info_struct(writer->png);
  if (writer->info == nullptr) return "out of memory";
  if (setjmp(error->jump)) return error->message;
  png_structp png = writer->png;
  png_infop info = writer->info;
  const int depth = geometry->classID == qzUINT16_CLASS ? 16 : 8;
  png_init_io(png, file);
  // zlib's level 3 against its default 6, measured on 4096 x 4096 16-bit
  // images: a smooth picture written 6 times faster (1.2 s against 7.1 s)
  // for a file 0.3% larger, noise as fast and as large.
  png_set_compression_level(png, 3);
  // One fixed row filter instead of libpng's search of all five on every
  // row, measured at level 3 on 4096 x 4096 smooth frames with sensor noise:
  // 8-bit rows with UP take 8% longer than unfiltered ones for a file 14%
  // smaller (the search: 43% longer, 19% smaller); 16-bit rows, whose low
  // bytes are mostly noise, gain 13% with any filter for 26% more time, so
  // they go unfiltered.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, depth == 8 ? PNG_FILTER_UP : PNG_FILTER_NONE);
  png_set_IHDR(png, info, geometry->width, geometry->height, depth,
               geometry->channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (depth == 16 && littleEndianHost()) png_set_swap(png);
  const std::size_t rowBytes = geometry->rowBytes(geometry->channels);
  const std::uint32_t blockRows = blockRowsFor(rowBytes, geometry->height);
  const std::vector<qzSize64> shape = storedShape(*geometry);
  for (std::uint32_t first = 0; first < geometry->height; first += blockRows) {
    const std::uint32_t count = std::min(blockRows, geometry->height - first);
    gatherRows(qzGetData(array), buffer->data(), shape, geometry->sampleBytes(), first, count);
    for (std::uint32_t r = 0; r < count; ++r) png_write_row(png, buffer->data() + r * rowBytes);
  }
  png_write_end(png, nullptr);
  return nullptr;
}

// What a PNG of this colour type and depth holds, when it is not what this
// tool reads.
const char* unsupportedPng(const PngHeader& header) {
  if (header.colour == PNG_COLOR_TYPE_PALETTE) return "palette (indexed-colour) images";
  if (header.colour == PNG_COLOR_TYPE_GRAY_ALPHA) return "grayscale images with alpha";
  if (header.colour == PNG_COLOR_TYPE_RGB_ALPHA) return "RGB images with alpha";
  if (header.transparency) return "images with a transparent colour (tRNS)";
  if (header.depth == 1) return "1-bit images";
  if (header.depth == 2) return "2-bit images";
  if (header.depth == 4) return "4-bit images";
  return nullptr;
}

// The bytes the image's compressed stream must inflate to: each row of each
// pass and its filter byte.
double inflatedBytes(const PngHeader& header, std::uint32_t channels) {
  const double pixelBits = static_cast<double>(channels) * header.depth;
  if (header.interlace == PNG_INTERLACE_NONE) {
    return static_cast<double>(header.height) * (std::ceil(header.width * pixelBits / 8) + 1);
  }
  double bytes = 0;
  for (int pass = 0; pass < PNG_INTERLACE_ADAM7_PASSES; ++pass) {
    const double columns = PNG_PASS_COLS(header.width, pass);
    const double rows = PNG_PASS_ROWS(header.height, pass);
    if (columns > 0) bytes += rows * (std::ceil(columns * pixelBits / 8) + 1);
  }
  return bytes;
}

}  // namespace

qz::ArrayPtr readPng(const std::string& path) {
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) fileError(path, std::string("cannot open: ") + std::strerror(errno));
  struct stat status {};
  if (fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode)) {
    fileError(path, "not a regular file, so its size cannot bound the image");
  }
  unsigned char signature[8] = {};
  if (std::fread(signature, 1, 8, file.get()) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
    fileError(path, "not a PNG file");
  }
  std::rewind(file.get());
  PngReader reader;
  PngError error;
  PngHeader header;
  if (const char* why = readPngHeader(file.get(), &reader, &error, &header)) {
    fileError(path, std::string("cannot read the PNG image: ") + why);
  }
  if (const char* what = unsupportedPng(header)) {
    fileError(path, std::string(what) + " are not supported: only 8- and 16-bit grayscale " +
                        "and RGB PNG images are read");
  }
  Geometry geometry;
  geometry.height = header.height;
  geometry.width = header.width;
  geometry.channels = header.colour == PNG_COLOR_TYPE_RGB ? 3 : 1;
  geometry.classID = header.depth == 16 ? qzUINT16_CLASS : qzUINT8_CLASS;
  checkClaim(path, geometry, inflatedBytes(header, geometry.channels),
             static_cast<double>(status.st_size), deflateRatio, "deflate-compressed");
  const std::size_t rowBytes = geometry.rowBytes(geometry.channels);
  std::vector<unsigned char> buffer(rowBytes * (header.interlace == PNG_INTERLACE_NONE
                                                    ? blockRowsFor(rowBytes, geometry.height)
                                                    : 1));
  RowPlacer placer(geometry, 1, false);
  if (const char* why = readPngRows(&reader, &error, &header, &geometry, &buffer, &placer)) {
    fileError(path, std::string("cannot read the PNG image: ") + why);
  }
  return placer.finish();
}

void writePng(const std::string& path, const qzArray* array) {
  const Geometry geometry = writableGeometry(path, array);
  const std::size_t rowBytes = geometry.rowBytes(geometry.channels);
  std::vector<unsigned char> buffer(rowBytes * blockRowsFor(rowBytes, geometry.height));
  FilePtr file(std::fopen(path.c_str(), "wb"));
  if (!file) writeError(path, std::strerror(errno));
  PngWriter writer;
  PngError error;
  if (const char* why = writePngRows(file.get(), &writer, &error, &geometry, array, &buffer)) {
    writeError(path, why);
  }
  // Closing flushes; a full disk may show up only here.
  if (std::fclose(file.release()) != 0) {
    writeError(path, std::strerror(errno));
  }
}

}  // namespace qzrun
