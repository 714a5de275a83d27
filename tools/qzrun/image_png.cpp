// PNG files through libpng: every colour type and depth, interlaced or not,
// read a run of rows at a time into the array as the samples are stored
// (1-, 2- and 4-bit ones a byte each, palette images as their indices), and
// 8- and 16-bit grayscale, RGB and either with alpha written likewise.
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "file_error.h"
#include "files.h"
#include "image_shared.h"
#include "layout.h"
#include "workers/parts.h"
#include "workers/pool.h"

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

// The animation an APNG declares in its acTL chunk, which libpng passes on
// as an unknown chunk: how many frames, and whether the first frame's fcTL
// came before the image data (the image is then frame 0; otherwise it is a
// default image outside the animation).
struct Animation {
  png_uint_32 frames = 0;
  bool firstIsImage = false;
  bool pastHeader = false;  // png_read_info is done
};

int animationChunk(png_structp png, png_unknown_chunkp chunk) {
  auto* animation = static_cast<Animation*>(png_get_user_chunk_ptr(png));
  const auto* name = reinterpret_cast<const char*>(chunk->name);
  if (std::memcmp(name, "acTL", 4) == 0 && chunk->size >= 4) {
    const png_const_bytep data = chunk->data;
    animation->frames = (png_uint_32{data[0]} << 24) | (png_uint_32{data[1]} << 16) |
                        (png_uint_32{data[2]} << 8) | data[3];
  } else if (std::memcmp(name, "fcTL", 4) == 0) {
    animation->firstIsImage = animation->firstIsImage || !animation->pastHeader;
  } else {
    // Any other chunk is libpng's to handle: an unknown critical one is an
    // error.
    return 0;
  }
  return 1;
}

// Where libpng sends the file's bytes: stdio, with the system's reason kept
// when a write fails, so the error says why instead of libpng's "Write
// Error".
void writeToFile(png_structp png, png_bytep data, png_size_t length) {
  auto* file = static_cast<std::FILE*>(png_get_io_ptr(png));
  if (std::fwrite(data, 1, length, file) != length) {
    png_error(png, std::strerror(errno != 0 ? errno : EIO));
  }
}

void flushFile(png_structp png) {
  auto* file = static_cast<std::FILE*>(png_get_io_ptr(png));
  if (std::fflush(file) != 0) png_error(png, std::strerror(errno != 0 ? errno : EIO));
}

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
  Animation animation;
};

constexpr bool littleEndianHost() { return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__; }

// Returns null on success, otherwise what went wrong.
const char* readPngHeader(std::FILE* file, double fileSize, PngReader* reader, PngError* error,
                          PngHeader* header) {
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
  // The ancillary chunks libpng knows say how to show or describe the
  // image and never change the samples read here; libpng's own handlers of
  // some (sPLT, the text chunks) allocate what a damaged length claims, a
  // gigabyte for a 54-byte file, before finding the file too short. They
  // are skipped as unknown chunks, which libpng holds only up to the
  // file's size.
  static constexpr png_byte ignored[] =
      "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0"
      "sRGB\0tEXt\0tIME\0zTXt";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, ignored, 17);
  png_set_chunk_malloc_max(png, static_cast<png_alloc_size_t>(std::max(fileSize, 65536.0)));
  png_set_read_user_chunk_fn(png, &header->animation, animationChunk);
  png_read_info(png, info);
  header->animation.pastHeader = true;
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  header->depth = png_get_bit_depth(png, info);
  header->colour = png_get_color_type(png, info);
  header->interlace = png_get_interlace_type(png, info);
  return nullptr;
}

const char* readPngRows(PngReader* reader, PngError* error, const PngHeader* header,
                        const Geometry* geometry, std::vector<unsigned char>* buffer,
                        RowPlacer* placer) {
  if (setjmp(error->jump)) return error->message;
  png_structp png = reader->png;
  // PNG stores 16-bit samples big-endian; the host's are native. Samples of
  // fewer than 8 bits come a byte each, as stored (not scaled).
  if (header->depth == 16 && littleEndianHost()) png_set_swap(png);
  if (header->depth < 8) png_set_packing(png);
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

// A band of whole rows deflated on its own, as one piece of the image's
// single zlib stream: filtered into `filtered`, compressed into `deflated`.
struct PngBand {
  std::vector<unsigned char> filtered;
  std::vector<unsigned char> deflated;
  std::size_t deflatedBytes = 0;
  uLong adler = 1;
  bool done = false;
};

// Large images are deflated in bands on the worker threads: bands of about
// this many bytes of rows, a round of a band a thread at a time, which
// bounds the memory beside the array to a few band sizes a thread.
constexpr std::size_t pngBandBytes = std::size_t{256} << 10;

// What the banded writer needs, made before libpng's jump point.
struct PngBands {
  std::uint32_t bandRows = 0;  // rows in every band but the last
  std::uint32_t roundBands = 0;
  std::vector<unsigned char> rows;  // a round's rows (and the row above), as stored
  std::vector<PngBand> bands;
};

// Rows of rowBytes, at most pngBandBytes each, in bands of that many bytes
// or fewer when threads share the writing; none when one thread writes or
// the image fits one band (libpng writes it as ever).
PngBands pngBandsFor(std::size_t rowBytes, std::uint32_t height) {
  PngBands plan;
  const unsigned threads = workers::threadCount();
  if (threads <= 1 || rowBytes == 0 || rowBytes + 1 > pngBandBytes) return plan;
  const auto bandRows =
      static_cast<std::uint32_t>(std::min<std::size_t>(pngBandBytes / (rowBytes + 1), height));
  if (bandRows == 0 || bandRows >= height) return plan;
  const std::uint32_t bandCount = (height + bandRows - 1) / bandRows;
  plan.bandRows = bandRows;
  plan.roundBands = std::min<std::uint32_t>(bandCount, threads);
  plan.rows.resize(rowBytes * (std::size_t{plan.roundBands} * bandRows + 1));
  plan.bands.resize(plan.roundBands);
  const std::size_t filteredBytes = std::size_t{bandRows} * (rowBytes + 1);
  for (PngBand& band : plan.bands) {
    band.filtered.resize(filteredBytes);
    // Room for the worst deflate can do, and the empty stored block a
    // flush ends with.
    band.deflated.resize(deflateBound(nullptr, static_cast<uLong>(filteredBytes)) + 64);
  }
  return plan;
}

// Filters rows [0, count) of rows (after the row above, which `above`
// points to or is null for the image's first row) into band->filtered and
// deflates them as raw deflate, ending with a flush to a byte boundary or,
// for the image's last band, the stream's end. Called on the workers: it
// only moves bytes and keeps any failure in band->done.
void deflateBand(const unsigned char* above, const unsigned char* rows, std::uint32_t count,
                 std::size_t rowBytes, int depth, bool last, PngBand* band) {
  band->done = false;
  unsigned char* out = band->filtered.data();
  const unsigned char* prior = above;
  for (std::uint32_t r = 0; r < count; ++r) {
    const unsigned char* row = rows + r * rowBytes;
    if (depth == 8) {
      *out++ = PNG_FILTER_VALUE_UP;
      if (prior == nullptr) {
        std::memcpy(out, row, rowBytes);
      } else {
        for (std::size_t i = 0; i < rowBytes; ++i) {
          out[i] = static_cast<unsigned char>(row[i] - prior[i]);
        }
      }
    } else {
      *out++ = PNG_FILTER_VALUE_NONE;
      if (littleEndianHost()) {
        for (std::size_t i = 0; i + 1 < rowBytes; i += 2) {
          out[i] = row[i + 1];
          out[i + 1] = row[i];
        }
      } else {
        std::memcpy(out, row, rowBytes);
      }
    }
    out += rowBytes;
    prior = row;
  }
  const auto filteredBytes = static_cast<uInt>(out - band->filtered.data());
  band->adler = adler32(adler32(0, nullptr, 0), band->filtered.data(), filteredBytes);
  z_stream stream{};
  // As libpng does: the filtered strategy for filtered rows.
  if (deflateInit2(&stream, 3, Z_DEFLATED, -15, 8, depth == 8 ? Z_FILTERED : Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return;
  }
  stream.next_in = band->filtered.data();
  stream.avail_in = filteredBytes;
  stream.next_out = band->deflated.data();
  stream.avail_out = static_cast<uInt>(band->deflated.size());
  const int status = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool whole = stream.avail_in == 0 && stream.avail_out > 0 &&
                     (last ? status == Z_STREAM_END : status == Z_OK);
  band->deflatedBytes = band->deflated.size() - stream.avail_out;
  deflateEnd(&stream);
  band->done = whole;
}

// The image data as one zlib stream over IDAT chunks, a chunk a band: the
// bands deflated apart on the workers, a round at a time, and written in
// order by the calling thread, the stream's header first and the Adler-32
// of all the filtered rows last.
void writeBandedRows(png_structp png, const Geometry& geometry, const std::vector<qzSize64>& shape,
                     const qzArray* array, PngBands* plan) {
  const std::size_t rowBytes = geometry.rowBytes(geometry.channels);
  const int depth = geometry.classID == qzUINT16_CLASS ? 16 : 8;
  const std::uint32_t height = geometry.height;
  const std::uint32_t bandRows = plan->bandRows;
  // Window of 32 KiB, deflate, the level flag of zlib's levels 2 to 5.
  static constexpr unsigned char zlibHeader[2] = {0x78, 0x5E};
  uLong adler = adler32(0, nullptr, 0);
  bool first = true;
  for (std::uint32_t roundFirst = 0; roundFirst < height;
       roundFirst += plan->roundBands * bandRows) {
    const std::uint32_t roundRows =
        std::min<std::uint32_t>(plan->roundBands * bandRows, height - roundFirst);
    const std::uint32_t bands = (roundRows + bandRows - 1) / bandRows;
    // The row above the round comes first, for the up filter.
    const std::uint32_t above = roundFirst == 0 ? 0 : 1;
    gatherStoredRows(array, geometry, shape, plan->rows.data(), roundFirst - above,
                     roundRows + above);
    const unsigned char* roundRowsAt = plan->rows.data() + above * rowBytes;
    runOnHostThreads(bands, [&](std::size_t b) {
      const std::uint32_t bandFirst = static_cast<std::uint32_t>(b) * bandRows;
      const std::uint32_t count = std::min(bandRows, roundRows - bandFirst);
      const unsigned char* rows = roundRowsAt + bandFirst * rowBytes;
      const unsigned char* prior = roundFirst + bandFirst == 0 ? nullptr : rows - rowBytes;
      deflateBand(prior, rows, count, rowBytes, depth, roundFirst + bandFirst + count == height,
                  &plan->bands[b]);
    });
    for (std::uint32_t b = 0; b < bands; ++b) {
      const PngBand& band = plan->bands[b];
      if (!band.done) png_error(png, "out of memory");
      const std::uint32_t count = std::min(bandRows, roundRows - b * bandRows);
      adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(count * (rowBytes + 1)));
      const bool last = roundFirst + b * bandRows + count == height;
      const std::size_t bytes = band.deflatedBytes + (first ? 2 : 0) + (last ? 4 : 0);
      png_write_chunk_start(png, reinterpret_cast<png_const_bytep>("IDAT"),
                            static_cast<png_uint_32>(bytes));
      if (first) png_write_chunk_data(png, zlibHeader, 2);
      png_write_chunk_data(png, band.deflated.data(), band.deflatedBytes);
      if (last) {
        const unsigned char trailer[4] = {
            static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
            static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
        png_write_chunk_data(png, trailer, 4);
      }
      png_write_chunk_end(png);
      first = false;
    }
  }
  png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
}

// A pixel size as pHYs states it: whole pixels per metre (or per no unit),
// when the resolution converts to that exactly. A TIFF's values come
// through libtiff in single precision, so a value within that precision of
// a whole number is that number.
bool physOf(const Resolution& resolution, png_uint_32* x, png_uint_32* y, int* unit) {
  double scale = 1;
  *unit = PNG_RESOLUTION_METER;
  switch (resolution.unit) {
    case Resolution::Unit::none: *unit = PNG_RESOLUTION_UNKNOWN; break;
    case Resolution::Unit::inch: scale = 10000.0 / 254; break;
    case Resolution::Unit::centimetre: scale = 100; break;
    case Resolution::Unit::metre: break;
  }
  const auto whole = [&](double value, png_uint_32* to) {
    const double scaled = value * scale;
    const double nearest = std::nearbyint(scaled);
    if (!(nearest >= 1 && nearest <= PNG_UINT_31_MAX) ||
        std::fabs(scaled - nearest) > nearest * std::ldexp(1.0, -22)) {
      return false;
    }
    *to = static_cast<png_uint_32>(nearest);
    return true;
  };
  return whole(resolution.x, x) && whole(resolution.y, y);
}

const char* writePngRows(std::FILE* file, PngWriter* writer, PngError* error,
                         const Geometry* geometry, const std::vector<qzSize64>* shape,
                         const qzArray* array, std::vector<unsigned char>* buffer, PngBands* plan,
                         const WriteOptions* options) {
  writer->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, error, pngError, pngWarning);
  if (writer->png == nullptr) return "out of memory";
  writer->info = png_create_info_struct(writer->png);
  if (writer->info == nullptr) return "out of memory";
  if (setjmp(error->jump)) return error->message;
  png_structp png = writer->png;
  png_infop info = writer->info;
  const int depth = geometry->classID == qzUINT16_CLASS ? 16 : 8;
  png_set_write_fn(png, file, writeToFile, flushFile);
  // Any side PNG allows, not libpng's default limit of a million pixels.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  static constexpr int colourTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                        PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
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
               colourTypes[geometry->channels - 1], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_uint_32 physX = 0;
  png_uint_32 physY = 0;
  int physUnit = 0;
  if (options->resolution && physOf(*options->resolution, &physX, &physY, &physUnit)) {
    png_set_pHYs(png, info, physX, physY, physUnit);
  }
  png_write_info(png, info);
  if (plan->bandRows != 0) {
    writeBandedRows(png, *geometry, *shape, array, plan);
    return nullptr;
  }
  if (depth == 16 && littleEndianHost()) png_set_swap(png);
  const std::size_t rowBytes = geometry->rowBytes(geometry->channels);
  const std::uint32_t blockRows = blockRowsFor(rowBytes, geometry->height);
  for (std::uint32_t first = 0; first < geometry->height; first += blockRows) {
    const std::uint32_t count = std::min(blockRows, geometry->height - first);
    gatherStoredRows(array, *geometry, *shape, buffer->data(), first, count);
    for (std::uint32_t r = 0; r < count; ++r) png_write_row(png, buffer->data() + r * rowBytes);
  }
  png_write_end(png, nullptr);
  return nullptr;
}

std::uint32_t channelsOf(int colour) {
  switch (colour) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;  // grayscale, palette indices
  }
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

// The file at path, open, with its header read into reader and header and
// its status (for its size) into status.
FilePtr openPng(const std::string& path, PngReader* reader, PngError* error, PngHeader* header,
                struct stat* status) {
  // Without O_NONBLOCK, opening a pipe would wait for a writer before the
  // pipe could be refused.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fileError(path, std::string("cannot open: ") + std::strerror(errno));
  if (fstat(fd, status) != 0 || !S_ISREG(status->st_mode)) {
    close(fd);
    fileError(path, std::string(fileKind(status->st_mode)) +
                        ", not a regular file, so its size cannot bound the image");
  }
  FilePtr file(fdopen(fd, "rb"));
  if (!file) {
    close(fd);
    fileError(path, std::string("cannot open: ") + std::strerror(errno));
  }
  unsigned char signature[8] = {};
  if (std::fread(signature, 1, 8, file.get()) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
    fileError(path, std::string("not a PNG file"));
  }
  std::rewind(file.get());
  if (const char* why =
          readPngHeader(file.get(), static_cast<double>(status->st_size), reader, error, header)) {
    fileError(path, std::string("cannot read the PNG image: ") + why);
  }
  return file;
}

// The frames an animated PNG holds: as many as its acTL chunk claims, but
// no more than the fcTL chunks present, one a frame, which the chunks'
// lengths lead to without reading their data. A 125-byte file that claims
// 2^32 - 1 frames holds one or two.
png_uint_32 framesHeld(std::FILE* file, double fileSize, png_uint_32 claimed) {
  if (claimed <= 1) return std::max<png_uint_32>(claimed, 1);
  const int fd = fileno(file);
  const auto size = static_cast<std::uint64_t>(fileSize);
  png_uint_32 controls = 0;
  for (std::uint64_t at = 8; at + 12 <= size && controls < claimed;) {
    unsigned char head[8] = {};
    if (readFully(fd, head, sizeof head, at) != 0) break;
    const std::uint64_t length = (std::uint64_t{head[0]} << 24) | (std::uint64_t{head[1]} << 16) |
                                 (std::uint64_t{head[2]} << 8) | head[3];
    if (std::memcmp(head + 4, "fcTL", 4) == 0) ++controls;
    if (std::memcmp(head + 4, "IEND", 4) == 0) break;
    at += 12 + length;
  }
  return std::max<png_uint_32>(controls, 1);
}

}  // namespace

std::optional<Resolution> pngResolution(const ImageSource& source) {
  // The chunks before the image data, read one by one: pHYs is nine bytes
  // and checked against its CRC, so a damaged one is not believed.
  const int fd = open(source.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  std::optional<Resolution> found;
  unsigned char head[8];
  std::uint64_t at = 8;
  const auto number = [](const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | bytes[3];
  };
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    const auto size = static_cast<std::uint64_t>(status.st_size);
    while (at + 12 <= size && readFully(fd, head, 8, at) == 0) {
      const std::uint32_t length = number(head);
      if (std::memcmp(head + 4, "IDAT", 4) == 0 || std::memcmp(head + 4, "IEND", 4) == 0) break;
      if (std::memcmp(head + 4, "pHYs", 4) == 0 && length == 9) {
        unsigned char chunk[4 + 9 + 4];
        if (readFully(fd, chunk, sizeof chunk, at + 4) != 0) break;
        const uLong crc = crc32(crc32(0, nullptr, 0), chunk, 13);
        if (crc != number(chunk + 13) || chunk[12] > 1) break;
        const std::uint32_t x = number(chunk + 4);
        const std::uint32_t y = number(chunk + 8);
        if (x == 0 || y == 0) break;
        found = Resolution{static_cast<double>(x), static_cast<double>(y),
                           chunk[12] == 1 ? Resolution::Unit::metre : Resolution::Unit::none};
        break;
      }
      at += std::uint64_t{12} + length;
    }
  }
  close(fd);
  return found;
}

long pngPages(const std::string& path) {
  PngReader reader;
  PngError error;
  PngHeader header;
  struct stat status {};
  const FilePtr file = openPng(path, &reader, &error, &header, &status);
  return framesHeld(file.get(), static_cast<double>(status.st_size), header.animation.frames);
}

bool wholePng(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  bool whole = false;
  unsigned char head[8] = {};
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && readFully(fd, head, 8, 0) == 0 &&
      png_sig_cmp(head, 0, 8) == 0) {
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // The chunks' lengths lead from one to the next: IHDR first, IEND last,
    // and the file ends with it.
    for (std::uint64_t at = 8; at + 12 <= size;) {
      if (readFully(fd, head, 8, at) != 0) break;
      const std::uint64_t length = (std::uint64_t{head[0]} << 24) | (std::uint64_t{head[1]} << 16) |
                                   (std::uint64_t{head[2]} << 8) | head[3];
      if (at == 8 && std::memcmp(head + 4, "IHDR", 4) != 0) break;
      at += 12 + length;
      if (std::memcmp(head + 4, "IEND", 4) == 0) {
        whole = at == size;
        break;
      }
    }
  }
  close(fd);
  return whole;
}

qz::ArrayPtr readPng(const ImageSource& source) {
  const std::string& path = source.path;
  PngReader reader;
  PngError error;
  PngHeader header;
  struct stat status {};
  const FilePtr file = openPng(path, &reader, &error, &header, &status);
  const png_uint_32 frames =
      framesHeld(file.get(), static_cast<double>(status.st_size), header.animation.frames);
  if (source.page < 0 && frames > 1) {
    // The caller names the file (with the frame asked for, if any) in front.
    fileError(path, "the PNG file is animated, with " + std::to_string(frames) +
                        " frames: choose one as " + path + "[N], N from 0 to " +
                        std::to_string(frames - 1));
  }
  if (source.page >= static_cast<long>(frames)) {
    fileError(path, "the PNG file has " + std::to_string(frames) +
                        (frames == 1 ? " frame" : " frames") +
                        ", counted from 0: there is no frame " + std::to_string(source.page));
  }
  if (frames > 1 && (source.page > 0 || !header.animation.firstIsImage)) {
    fileError(path,
              std::string("frame ") + std::to_string(source.page) +
                  " of an animated PNG is not read: only a first frame that is the file's own " +
                  "image (" + path + "[0]) is");
  }
  if (source.colours && header.colour != PNG_COLOR_TYPE_PALETTE) {
    fileError(path, std::string("rgb: takes palette (indexed-colour) images, and this PNG image ") +
                        "holds its colours itself");
  }
  Geometry geometry;
  geometry.height = header.height;
  geometry.width = header.width;
  geometry.channels = channelsOf(header.colour);
  geometry.classID = header.depth == 16 ? qzUINT16_CLASS : qzUINT8_CLASS;
  checkClaim(path, geometry, inflatedBytes(header, geometry.channels),
             static_cast<double>(status.st_size), deflateRatio, "deflate-compressed");
  const std::size_t rowBytes = geometry.rowBytes(geometry.channels);
  std::vector<unsigned char> buffer(rowBytes * (header.interlace == PNG_INTERLACE_NONE
                                                    ? blockRowsFor(rowBytes, geometry.height)
                                                    : 1));
  RowPlacer placer(geometry, 1, false, source.transposed);
  if (const char* why = readPngRows(&reader, &error, &header, &geometry, &buffer, &placer)) {
    fileError(path, std::string("cannot read the PNG image: ") + why);
  }
  qz::ArrayPtr array = placer.finish();
  if (!source.colours) return array;
  png_colorp entries = nullptr;
  int count = 0;
  if (png_get_PLTE(reader.png, reader.info, &entries, &count) == 0) count = 0;
  std::vector<std::uint16_t> palette;
  for (int k = 0; k < count; ++k) {
    palette.insert(palette.end(), {entries[k].red, entries[k].green, entries[k].blue});
  }
  return paletteColours(path, array.get(), palette, qzUINT8_CLASS);
}

void writePng(const std::string& path, const qzArray* array, const WriteOptions& options) {
  const Geometry geometry = writableGeometry(path, array, options.transposed);
  const std::size_t rowBytes = geometry.rowBytes(geometry.channels);
  PngBands plan = pngBandsFor(rowBytes, geometry.height);
  std::vector<unsigned char> buffer(
      plan.bandRows != 0 ? 0 : rowBytes * blockRowsFor(rowBytes, geometry.height));
  FilePtr file(std::fopen(path.c_str(), "wb"));
  if (!file) writeError(path, std::strerror(errno));
  PngWriter writer;
  PngError error;
  // Made here: a vector made after libpng's jump point would leak when
  // libpng jumps.
  const std::vector<qzSize64> shape = storedShape(geometry);
  if (const char* why = writePngRows(file.get(), &writer, &error, &geometry, &shape, array, &buffer,
                                     &plan, &options)) {
    writeError(path, why);
  }
  // Closing flushes; a full disk may show up only here.
  if (std::fclose(file.release()) != 0) {
    writeError(path, std::strerror(errno));
  }
}

}  // namespace qzrun
