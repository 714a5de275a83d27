// TIFF files through libtiff: 8- and 16-bit unsigned and 32- and 64-bit
// float grayscale and RGB, in strips or tiles, interleaved or plane by
// plane, any orientation, one page (chosen by the caller when there are
// more); read a strip or a row of tiles at a time into the array, and
// written a run of strips at a time.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "file_error.h"
#include "files.h"
#include "image_formats.h"
#include "layout.h"

namespace qzrun {

namespace {

// libtiff reports errors through a handler and a return value; the handler
// keeps the last message so the usage error can say what went wrong. The
// host calls from one thread, so one static message will do.
std::string& tiffMessage() {
  static std::string message;
  return message;
}

// Declared printf-like so the compiler accepts libtiff's format as one.
__attribute__((format(printf, 2, 0))) void tiffError(const char* /*module*/, const char* format,
                                                     va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  tiffMessage() = text;
}

void tiffQuiet(const char* /*module*/, const char* /*format*/, va_list /*args*/) {}

void useHandlers() {
  TIFFSetErrorHandler(tiffError);
  TIFFSetWarningHandler(tiffQuiet);
  tiffMessage().clear();
}

[[noreturn]] void readFailure(const std::string& path) {
  fileError(path, "cannot read the TIFF image: " +
                      (tiffMessage().empty() ? "corrupt or truncated" : tiffMessage()));
}

class Tiff {
 public:
  explicit Tiff(TIFF* tiff) : tiff_(tiff) {}
  ~Tiff() {
    if (tiff_ != nullptr) TIFFClose(tiff_);
  }
  Tiff(const Tiff&) = delete;
  Tiff& operator=(const Tiff&) = delete;
  TIFF* get() const { return tiff_; }
  void close() {
    if (tiff_ != nullptr) TIFFClose(tiff_);
    tiff_ = nullptr;
  }

 private:
  TIFF* tiff_ = nullptr;
};

// The file for reading, with its size; only a regular file has a size that
// can bound what its header claims.
TIFF* openForReading(const std::string& path, double* size) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fileError(path, std::string("cannot open: ") + std::strerror(errno));
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    fileError(path, "not a regular file, so its size cannot bound the image");
  }
  *size = static_cast<double>(status.st_size);
  useHandlers();
  // libtiff owns the descriptor once it has opened the file.
  TIFF* tiff = TIFFFdOpen(fd, path.c_str(), "r");
  if (tiff == nullptr) {
    close(fd);
    fileError(path, "not a TIFF file, or a damaged one" +
                        (tiffMessage().empty() ? "" : ": " + tiffMessage()));
  }
  return tiff;
}

std::string photometricName(std::uint16_t photometric) {
  switch (photometric) {
    case PHOTOMETRIC_PALETTE: return "palette (indexed-colour)";
    case PHOTOMETRIC_SEPARATED: return "separated (CMYK)";
    case PHOTOMETRIC_YCBCR: return "YCbCr";
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB: return "L*a*b*";
    case PHOTOMETRIC_MASK: return "transparency-mask";
    case PHOTOMETRIC_LOGL:
    case PHOTOMETRIC_LOGLUV: return "LogLuv";
    case PHOTOMETRIC_CFA: return "colour-filter-array (raw sensor)";
    default: return "photometric " + std::to_string(photometric);
  }
}

std::string sampleName(std::uint16_t format, std::uint16_t bits) {
  const std::string width = std::to_string(bits) + "-bit ";
  switch (format) {
    case SAMPLEFORMAT_UINT: return width + "unsigned integer";
    case SAMPLEFORMAT_INT: return width + "signed integer";
    case SAMPLEFORMAT_IEEEFP: return width + "floating-point";
    case SAMPLEFORMAT_VOID: return width + "untyped";
    case SAMPLEFORMAT_COMPLEXINT:
      return width + "complex integer (two " + std::to_string(bits / 2) + "-bit parts)";
    case SAMPLEFORMAT_COMPLEXIEEEFP:
      return width + "complex floating-point (two " + std::to_string(bits / 2) + "-bit parts)";
    default: return width + "sample format " + std::to_string(format);
  }
}

// The most bytes one byte of the compressed data can decode into: deflate's
// 1032; LZW's at most 4096 bytes for a code of 9 bits or more; PackBits'
// 128 from 2. Codecs with no such bound get a generous one, which only a
// picture of one flat value could exceed.
double maxRatio(std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    case COMPRESSION_LZW: return 4096;
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ADOBE_DEFLATE: return 1032;
    default: return 65536;
  }
}

const char* compressionName(std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE: return "uncompressed";
    case COMPRESSION_PACKBITS: return "PackBits-compressed";
    case COMPRESSION_LZW: return "LZW-compressed";
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ADOBE_DEFLATE: return "deflate-compressed";
    default: return "compressed";
  }
}

// Everything read from the directory before a byte of the image.
struct TiffTags {
  Geometry geometry;
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  bool minIsWhite = false;
  bool separate = false;  // one plane after another
  std::uint16_t compression = COMPRESSION_NONE;
};

TiffTags readTiffTags(TIFF* t, const std::string& path) {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t depth = 1;
  std::uint16_t bits = 1;
  std::uint16_t samples = 1;
  std::uint16_t format = SAMPLEFORMAT_UINT;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  std::uint16_t extraCount = 0;
  std::uint16_t* extraTypes = nullptr;
  TiffTags tags;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(t, TIFFTAG_IMAGEDEPTH, &depth);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);
  TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &tags.orientation);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &tags.compression);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
  const auto refuse = [&](const std::string& what) {
    fileError(path, what + " TIFF images are not supported");
  };
  const bool gray = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  if (!gray && photometric != PHOTOMETRIC_RGB) refuse(photometricName(photometric));
  if (extraCount > 0) {
    const bool alpha = extraTypes != nullptr && (extraTypes[0] == EXTRASAMPLE_ASSOCALPHA ||
                                                 extraTypes[0] == EXTRASAMPLE_UNASSALPHA);
    refuse(std::string(gray ? "grayscale" : "RGB") + " with " +
           (alpha ? std::string("alpha")
                  : std::to_string(extraCount) +
                        (extraCount == 1 ? " extra sample" : " extra samples")) +
           " (" + std::to_string(samples) + " samples per pixel)");
  }
  if (samples != (gray ? 1 : 3)) {
    refuse(std::to_string(samples) + "-sample " + (gray ? "grayscale" : "RGB"));
  }
  if (format == SAMPLEFORMAT_UINT && bits == 8) {
    tags.geometry.classID = qzUINT8_CLASS;
  } else if (format == SAMPLEFORMAT_UINT && bits == 16) {
    tags.geometry.classID = qzUINT16_CLASS;
  } else if (format == SAMPLEFORMAT_IEEEFP && bits == 32) {
    tags.geometry.classID = qzSINGLE_CLASS;
  } else if (format == SAMPLEFORMAT_IEEEFP && bits == 64) {
    tags.geometry.classID = qzDOUBLE_CLASS;
  } else {
    refuse(sampleName(format, bits));
  }
  tags.minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
  // White as the least value has no one meaning for floating samples.
  if (tags.minIsWhite && format == SAMPLEFORMAT_IEEEFP) refuse("min-is-white floating-point");
  if (tags.orientation < ORIENTATION_TOPLEFT || tags.orientation > ORIENTATION_LEFTBOT) {
    refuse("orientation " + std::to_string(tags.orientation));
  }
  if (depth != 1) refuse("3-D (image depth " + std::to_string(depth) + ")");
  if (width == 0 || height == 0) {
    fileError(path, "the TIFF image is empty (" + std::to_string(width) + " x " +
                        std::to_string(height) + ")");
  }
  tags.geometry.width = width;
  tags.geometry.height = height;
  tags.geometry.channels = samples;
  tags.separate = planar == PLANARCONFIG_SEPARATE && samples > 1;
  return tags;
}

// Refuses a header that claims more than the file holds, before the array
// exists: the strips' or tiles' bytes that lie inside the file, decoded at
// the codec's largest ratio, must cover the decoded data the header claims.
void checkStriles(TIFF* t, const std::string& path, const TiffTags& tags, double fileSize) {
  const bool tiled = TIFFIsTiled(t) != 0;
  const std::uint32_t striles = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
  // Each strip or tile holds a byte at least; counting the bytes inside the
  // file takes one step per strip, so a count beyond the file's size is
  // not walked (its data is then the whole file at most).
  const bool countable = striles > 0 && striles <= fileSize;
  double data = 0;
  for (std::uint32_t strile = 0; countable && strile < striles; ++strile) {
    const double offset = static_cast<double>(TIFFGetStrileOffset(t, strile));
    const double count = static_cast<double>(TIFFGetStrileByteCount(t, strile));
    if (offset < fileSize) data += std::min(count, fileSize - offset);
  }
  const double planes = tags.separate ? tags.geometry.channels : 1;
  const double decoded =
      tiled ? static_cast<double>(striles) * static_cast<double>(TIFFTileSize64(t))
            : planes * tags.geometry.height * static_cast<double>(TIFFScanlineSize64(t));
  checkClaim(path, tags.geometry, decoded, countable ? std::min(data, fileSize) : fileSize,
             maxRatio(tags.compression), compressionName(tags.compression));
  if (!countable) {
    fileError(path, "the TIFF image claims " + std::to_string(striles) + " " +
                        (tiled ? "tiles" : "strips") + ", more than its size can hold: damaged");
  }
}

// Uncompressed strips in the machine's byte order hold the rows as they
// stand. The file is mapped, and strips that lie one after another in it are
// a run of rows that is placed straight from the mapping, on the workers,
// with no copy at all; a block that is not one run is copied run by run into
// the caller's buffer. Each run's pages leave the process once placed, so
// the mapping never holds more than a block. A strip that is short or
// reaches past the end of the file is left to libtiff, which reports it as
// it always has.
class RawStrips {
 public:
  RawStrips(TIFF* t, const TiffTags& tags, std::uint32_t rowsPerStrip, std::size_t rowBytes)
      : t_(t), height_(tags.geometry.height), rowsPerStrip_(rowsPerStrip), rowBytes_(rowBytes) {
    if (tags.compression != COMPRESSION_NONE || TIFFIsByteSwapped(t) != 0) return;
    const int fd = TIFFFileno(t);
    struct stat status {};
    if (fstat(fd, &status) != 0 || status.st_size <= 0) return;
    fileSize_ = static_cast<std::uint64_t>(status.st_size);
    if (fileSize_ > std::numeric_limits<std::size_t>::max()) return;
    void* mapped = mmap(nullptr, static_cast<std::size_t>(fileSize_), PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) return;
    file_ = static_cast<const unsigned char*>(mapped);
  }
  ~RawStrips() {
    if (file_ != nullptr) munmap(const_cast<unsigned char*>(file_), fileSize_);
  }
  RawStrips(const RawStrips&) = delete;
  RawStrips& operator=(const RawStrips&) = delete;

  // Up to `rows` rows from strip `strip` on, in whole strips that follow one
  // another in the file: where they start in the mapping, and their count
  // in *taken; null, and 0 taken, when the first strip is not one to read
  // here.
  const unsigned char* run(std::uint32_t strip, std::uint32_t rows, std::uint32_t* taken) const {
    *taken = 0;
    if (file_ == nullptr) return nullptr;
    const std::uint64_t start = TIFFGetStrileOffset(t_, strip);
    std::uint64_t end = start;
    const std::uint32_t stripsPerPlane = (height_ - 1) / rowsPerStrip_ + 1;
    for (std::uint32_t s = strip; *taken < rows; ++s) {
      // The last strip of a plane is as long as the rows left in it.
      const std::uint32_t row = (s % stripsPerPlane) * rowsPerStrip_;
      const std::uint32_t stripRows = std::min({rowsPerStrip_, height_ - row, rows - *taken});
      const std::uint64_t bytes = std::uint64_t{stripRows} * rowBytes_;
      const std::uint64_t offset = TIFFGetStrileOffset(t_, s);
      if (offset != end || TIFFGetStrileByteCount(t_, s) < bytes || offset > fileSize_ ||
          bytes > fileSize_ - offset) {
        break;
      }
      end += bytes;
      *taken += stripRows;
    }
    return *taken == 0 ? nullptr : file_ + start;
  }

  // Maps the pages of a run into the process at once, before the workers
  // read it: faulting them in one by one from many threads at a time would
  // have the threads queue for the same page-table lock. Only a hint.
  void prepare(const unsigned char* data, std::size_t bytes) const {
#ifdef MADV_POPULATE_READ
    advise(data, bytes, MADV_POPULATE_READ);
#else
    (void)data;
    (void)bytes;
#endif
  }

  // The pages of a placed run leave the process; the file keeps them.
  void release(const unsigned char* data, std::size_t bytes) const {
    advise(data, bytes, MADV_DONTNEED);
  }

 private:
  // madvise over the whole pages that hold the bytes of the mapping.
  static void advise(const unsigned char* data, std::size_t bytes, int advice) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data) / page * page;
    const auto end = reinterpret_cast<std::uintptr_t>(data + bytes);
    madvise(reinterpret_cast<void*>(begin), end - begin, advice);
  }

  TIFF* t_;
  std::uint32_t height_;
  std::uint32_t rowsPerStrip_;
  std::size_t rowBytes_;
  std::uint64_t fileSize_ = 0;
  const unsigned char* file_ = nullptr;
};

void readStrips(TIFF* t, const std::string& path, const TiffTags& tags, RowPlacer* placer) {
  const Geometry& g = tags.geometry;
  const std::uint32_t samples = tags.separate ? 1 : g.channels;
  const std::uint32_t planes = tags.separate ? g.channels : 1;
  const std::size_t rowBytes = g.rowBytes(samples);
  std::uint32_t rowsPerStrip = g.height;
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  rowsPerStrip = std::clamp<std::uint32_t>(rowsPerStrip, 1, g.height);
  const std::uint32_t stripsPerPlane = (g.height - 1) / rowsPerStrip + 1;
  if (static_cast<std::size_t>(TIFFScanlineSize64(t)) != rowBytes ||
      TIFFNumberOfStrips(t) != stripsPerPlane * planes) {
    fileError(path, "the TIFF image's strips are not rows of " + std::to_string(samples) +
                        " samples per pixel: damaged");
  }
  // Whole strips, at least a block of rows when the strips are shorter.
  const std::uint32_t stripsPerBlock =
      std::max<std::uint32_t>(1, blockRowsFor(rowBytes, g.height) / rowsPerStrip);
  const std::uint32_t maxRows = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{stripsPerBlock} * rowsPerStrip, g.height));
  std::vector<unsigned char> buffer(maxRows * rowBytes);
  const RawStrips raw(t, tags, rowsPerStrip, rowBytes);
  for (std::uint32_t plane = 0; plane < planes; ++plane) {
    for (std::uint32_t strip = 0; strip < stripsPerPlane; strip += stripsPerBlock) {
      const std::uint32_t first = strip * rowsPerStrip;
      const std::uint32_t rows = std::min(maxRows, g.height - first);
      std::uint32_t taken = 0;
      const unsigned char* whole = raw.run(plane * stripsPerPlane + strip, rows, &taken);
      if (taken == rows && placer->keepsRows()) {
        raw.prepare(whole, rows * rowBytes);
        placer->place(whole, first, rows, samples, plane);
        raw.release(whole, rows * rowBytes);
        continue;
      }
      std::uint32_t done = 0;
      for (std::uint32_t s = strip; done < rows;) {
        unsigned char* to = buffer.data() + done * rowBytes;
        const unsigned char* from = raw.run(plane * stripsPerPlane + s, rows - done, &taken);
        if (taken > 0) {
          std::memcpy(to, from, taken * rowBytes);
          raw.release(from, taken * rowBytes);
          done += taken;
          s += (taken - 1) / rowsPerStrip + 1;
          continue;
        }
        const std::uint32_t stripRows = std::min(rowsPerStrip, rows - done);
        const tmsize_t bytes = static_cast<tmsize_t>(stripRows * rowBytes);
        if (TIFFReadEncodedStrip(t, plane * stripsPerPlane + s, to, bytes) != bytes) {
          readFailure(path);
        }
        done += stripRows;
        ++s;
      }
      placer->place(buffer.data(), first, rows, samples, plane);
    }
  }
}

void readTiles(TIFF* t, const std::string& path, const TiffTags& tags, RowPlacer* placer) {
  const Geometry& g = tags.geometry;
  const std::uint32_t samples = tags.separate ? 1 : g.channels;
  const std::uint32_t planes = tags.separate ? g.channels : 1;
  const std::size_t rowBytes = g.rowBytes(samples);
  std::uint32_t tileWidth = 0;
  std::uint32_t tileLength = 0;
  TIFFGetField(t, TIFFTAG_TILEWIDTH, &tileWidth);
  TIFFGetField(t, TIFFTAG_TILELENGTH, &tileLength);
  const std::size_t pixelBytes = g.sampleBytes() * samples;
  const std::size_t tileRowBytes = static_cast<std::size_t>(tileWidth) * pixelBytes;
  const tmsize_t tileBytes = TIFFTileSize(t);
  if (tileWidth == 0 || tileLength == 0 || tileBytes <= 0 ||
      static_cast<std::size_t>(tileBytes) != tileRowBytes * tileLength) {
    fileError(path, "the TIFF image's tiles are not rows of " + std::to_string(samples) +
                        " samples per pixel: damaged");
  }
  std::vector<unsigned char> tile(static_cast<std::size_t>(tileBytes));
  // One row of tiles at a time, cut to the image's width and height.
  std::vector<unsigned char> rows(std::min(tileLength, g.height) * rowBytes);
  for (std::uint32_t plane = 0; plane < planes; ++plane) {
    for (std::uint32_t y = 0; y < g.height; y += std::min(tileLength, g.height - y)) {
      const std::uint32_t count = std::min(tileLength, g.height - y);
      for (std::uint32_t x = 0; x < g.width; x += std::min(tileWidth, g.width - x)) {
        const std::size_t columnBytes = std::min(tileWidth, g.width - x) * pixelBytes;
        if (TIFFReadEncodedTile(t, TIFFComputeTile(t, x, y, 0, static_cast<std::uint16_t>(plane)),
                                tile.data(), tileBytes) != tileBytes) {
          readFailure(path);
        }
        for (std::uint32_t r = 0; r < count; ++r) {
          std::memcpy(rows.data() + r * rowBytes + x * pixelBytes, tile.data() + r * tileRowBytes,
                      columnBytes);
        }
      }
      placer->place(rows.data(), y, count, samples, plane);
    }
  }
}

// The file libtiff writes into, through calls of ours: libtiff writes a
// strip at a time and seeks before each, a system call apiece. Here a seek
// only moves a position, and strips that lie one after another in the
// caller's block of rows, at one after another place in the file, go out
// as one large write straight from that block. Everything else libtiff
// writes (its header and directory, from its own memory) goes out at once.
class TiffOutput {
 public:
  explicit TiffOutput(const std::string& path) : file_(path) {}

  OutputFile& file() { return file_; }
  // The caller's block of rows, whose strips may be kept back.
  void useBlock(const std::vector<unsigned char>& block) {
    block_ = block.data();
    blockEnd_ = block.data() + block.size();
  }

  // Writes the strips kept back, before their part of the block is refilled
  // or the file completed.
  bool flush() {
    if (pendingBytes_ == 0) return true;
    const bool wrote = file_.writeAt(pending_, pendingBytes_, pendingAt_);
    pendingBytes_ = 0;
    return wrote;
  }

  // The strips kept back, handed to the caller to write (on another thread,
  // while libtiff is not called) with write(); none are kept back after.
  struct Run {
    const unsigned char* data = nullptr;
    std::size_t bytes = 0;
    std::uint64_t at = 0;
  };
  Run take() {
    const Run run{pending_, pendingBytes_, pendingAt_};
    pendingBytes_ = 0;
    return run;
  }
  void writeRun(const Run& run) {
    if (run.bytes != 0) file_.writeAt(run.data, run.bytes, run.at);
  }

  static tmsize_t write(thandle_t self, void* data, tmsize_t size) {
    return static_cast<TiffOutput*>(self)->write(static_cast<const unsigned char*>(data), size);
  }
  static tmsize_t read(thandle_t self, void* data, tmsize_t size) {
    auto* output = static_cast<TiffOutput*>(self);
    if (size < 0 || !output->flush()) return -1;
    const auto bytes = static_cast<std::size_t>(size);
    const std::uint64_t available =
        output->position_ < output->size_ ? output->size_ - output->position_ : 0;
    const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, available));
    if (!output->file_.readAt(data, taken, output->position_)) return -1;
    output->position_ += taken;
    return static_cast<tmsize_t>(taken);
  }
  static toff_t seek(thandle_t self, toff_t offset, int whence) {
    auto* output = static_cast<TiffOutput*>(self);
    const std::uint64_t base = whence == SEEK_CUR   ? output->position_
                               : whence == SEEK_END ? output->size_
                                                    : 0;
    output->position_ = base + offset;
    return output->position_;
  }
  static toff_t size(thandle_t self) { return static_cast<TiffOutput*>(self)->size_; }
  static int close(thandle_t /*self*/) { return 0; }
  static int map(thandle_t /*self*/, void** /*base*/, toff_t* /*size*/) { return 0; }
  static void unmap(thandle_t /*self*/, void* /*base*/, toff_t /*size*/) {}

 private:
  tmsize_t write(const unsigned char* data, tmsize_t size) {
    if (size < 0) return -1;
    const auto bytes = static_cast<std::size_t>(size);
    const bool inBlock = data >= block_ && data + bytes <= blockEnd_;
    const bool follows = pendingBytes_ != 0 && data == pending_ + pendingBytes_ &&
                         position_ == pendingAt_ + pendingBytes_;
    if (inBlock && follows) {
      pendingBytes_ += bytes;
    } else {
      if (!flush()) return -1;
      if (inBlock) {
        pending_ = data;
        pendingBytes_ = bytes;
        pendingAt_ = position_;
      } else if (!file_.writeAt(data, bytes, position_)) {
        return -1;
      }
    }
    position_ += bytes;
    size_ = std::max(size_, position_);
    return size;
  }

  OutputFile file_;
  const unsigned char* block_ = nullptr;
  const unsigned char* blockEnd_ = nullptr;
  const unsigned char* pending_ = nullptr;
  std::size_t pendingBytes_ = 0;
  std::uint64_t pendingAt_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace

qz::ArrayPtr readTiff(const ImageSource& source) {
  const std::string& path = source.path;
  double fileSize = 0;
  Tiff tiff(openForReading(path, &fileSize));
  TIFF* t = tiff.get();
  const tdir_t pages = TIFFNumberOfDirectories(t);
  if (source.page < 0 && pages > 1) {
    // The caller names the file (with the page asked for, if any) in front.
    fileError(path, "the TIFF file has " + std::to_string(pages) + " pages: choose one as " + path +
                        "[N], N from 0 to " + std::to_string(pages - 1));
  }
  if (source.page >= static_cast<long>(pages)) {
    fileError(path, "the TIFF file has " + std::to_string(pages) +
                        (pages == 1 ? " page" : " pages") + ", counted from 0: there is no page " +
                        std::to_string(source.page));
  }
  if (source.page > 0 && !TIFFSetDirectory(t, static_cast<tdir_t>(source.page))) {
    readFailure(path);
  }
  const TiffTags tags = readTiffTags(t, path);
  checkStriles(t, path, tags, fileSize);
  RowPlacer placer(tags.geometry, tags.orientation, tags.minIsWhite);
  if (TIFFIsTiled(t)) {
    readTiles(t, path, tags, &placer);
  } else {
    readStrips(t, path, tags, &placer);
  }
  return placer.finish();
}

void writeTiff(const std::string& path, const qzArray* array) {
  const Geometry g = writableGeometry(path, array);
  const bool floating = g.classID == qzSINGLE_CLASS || g.classID == qzDOUBLE_CLASS;
  useHandlers();
  TiffOutput output(path);
  Tiff tiff(TIFFClientOpen(path.c_str(), "wm", &output, TiffOutput::read, TiffOutput::write,
                           TiffOutput::seek, TiffOutput::close, TiffOutput::size, TiffOutput::map,
                           TiffOutput::unmap));
  TIFF* t = tiff.get();
  if (t == nullptr) {
    writeError(path, tiffMessage().empty() ? "the TIFF image cannot be created" : tiffMessage());
  }
  const auto failed = [&] {
    output.file().check();
    writeError(path, tiffMessage().empty() ? "the TIFF image is incomplete" : tiffMessage());
  };
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, g.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, g.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(g.channels));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(g.sampleBytes() * 8));
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, floating ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, g.channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  const std::uint32_t rowsPerStrip = std::min(TIFFDefaultStripSize(t, 0), g.height);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
  const std::size_t rowBytes = g.rowBytes(g.channels);
  const std::vector<qzSize64> shape = storedShape(g);
  // Whole strips, at least half a block of rows when the strips are
  // shorter. The buffer holds two such halves: one is filled while the
  // other, filled before, is written, so the reordering and the copy into
  // the system's cache overlap, and memory stays one block.
  const std::uint32_t halfRows = std::max<std::uint32_t>(1, blockRowsFor(rowBytes, g.height) / 2);
  const std::uint32_t maxRows = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      std::uint64_t{std::max<std::uint32_t>(1, halfRows / rowsPerStrip)} * rowsPerStrip, g.height));
  std::vector<unsigned char> buffer(2 * std::size_t{maxRows} * rowBytes);
  output.useBlock(buffer);
  std::size_t half = 0;
  for (std::uint32_t first = 0; first < g.height; first += maxRows, half ^= 1) {
    const std::uint32_t rows = std::min(maxRows, g.height - first);
    unsigned char* block = buffer.data() + half * maxRows * rowBytes;
    const TiffOutput::Run previous = output.take();
    gatherRows(qzGetData(array), block, shape, g.sampleBytes(), first, rows,
               [&] { output.writeRun(previous); });
    output.file().check();
    // Uncompressed samples in the machine's own byte order are the strips'
    // bytes as they stand, so they go out raw, with no copy through
    // libtiff's encoder.
    for (std::uint32_t done = 0; done < rows; done += rowsPerStrip) {
      const std::uint32_t stripRows = std::min(rowsPerStrip, rows - done);
      const tmsize_t bytes = static_cast<tmsize_t>(stripRows * rowBytes);
      if (TIFFWriteRawStrip(t, (first + done) / rowsPerStrip, block + done * rowBytes, bytes) !=
          bytes) {
        failed();
      }
    }
  }
  if (!output.flush() || !TIFFFlush(t)) failed();
  // Whatever libtiff still writes as it closes is in the file before the
  // file is closed and its failures seen.
  tiff.close();
  if (!output.flush()) failed();
  output.file().close();
}

}  // namespace qzrun
