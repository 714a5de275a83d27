// TIFF files through libtiff: 1- to 16-bit unsigned and 32- and 64-bit
// float grayscale, palette, RGB, CMYK and L*a*b*, with or without one extra
// (alpha) sample, and LogLuv as its decoded floats, in strips or tiles,
// interleaved or plane by plane, any orientation, one page (chosen by the
// caller when there are more); read a strip or a row of tiles at a time
// into the array as stored, and written a run of strips at a time. YCbCr
// and old-style JPEG, and the others when rgb: asks, go through libtiff's
// RGBA interface, as 8-bit RGB.
#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "file_error.h"
#include "files.h"
#include "image_shared.h"
#include "layout.h"
#include "workers/pool.h"
#include "write_options.h"

namespace qzrun {

namespace {

// libtiff reports errors through a handler and a return value; the handler
// keeps the last message so the usage error can say what went wrong, and
// notes whether an allocation had failed just before (malloc leaves ENOMEM
// in errno), so that a good file read short of memory is never called
// damaged. The handler is called from C and must not throw: the message
// lives in a fixed buffer. The host calls from one thread, so one static
// record will do.
struct TiffMessage {
  char text[512] = "";
  bool outOfMemory = false;
};

TiffMessage& tiffMessage() {
  static TiffMessage message;
  return message;
}

// Declared printf-like so the compiler accepts libtiff's format as one.
__attribute__((format(printf, 2, 0))) void tiffError(const char* /*module*/, const char* format,
                                                     va_list args) noexcept {
  const bool memory = errno == ENOMEM;
  TiffMessage& message = tiffMessage();
  std::vsnprintf(message.text, sizeof message.text, format, args);
  message.outOfMemory = message.outOfMemory || memory;
}

void tiffQuiet(const char* /*module*/, const char* /*format*/, va_list /*args*/) noexcept {}

void useHandlers() {
  TIFFSetErrorHandler(tiffError);
  TIFFSetWarningHandler(tiffQuiet);
  tiffMessage() = TiffMessage();
  errno = 0;
}

// libtiff's last message, or fallback when it gave none.
std::string tiffReason(const char* fallback) {
  const TiffMessage& message = tiffMessage();
  return message.text[0] == '\0' ? fallback : message.text;
}

// Every refusal of a TIFF file passes here: when an allocation failed
// inside libtiff, what follows from it (a tag "not found", a directory
// "failed to read") is a lack of memory, reported as the host reports
// one, never as damage.
[[noreturn]] void refuseTiff(const std::string& path, const std::string& reason) {
  if (tiffMessage().outOfMemory) throw std::bad_alloc();
  fileError(path, reason);
}

[[noreturn]] void refuseTiffOutput(const std::string& path, const std::string& reason) {
  if (tiffMessage().outOfMemory) throw std::bad_alloc();
  writeError(path, reason);
}

[[noreturn]] void readFailure(const std::string& path) {
  refuseTiff(path, "cannot read the TIFF image: " + tiffReason("corrupt or truncated"));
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
  void reset(TIFF* tiff) {
    close();
    tiff_ = tiff;
  }
  void close() {
    if (tiff_ != nullptr) TIFFClose(tiff_);
    tiff_ = nullptr;
  }

 private:
  TIFF* tiff_ = nullptr;
};

// The width and height the first directory of a classic or big TIFF file
// gives, read from the file itself, for a file libtiff would not open: an
// empty image has no strips, which libtiff reports as damage. False when
// the file does not hold them.
// A number of `bytes` bytes as the file stores it.
std::uint64_t storedNumber(const unsigned char* at, int bytes, bool little) {
  std::uint64_t value = 0;
  for (int k = 0; k < bytes; ++k) {
    value |= std::uint64_t{at[little ? k : bytes - 1 - k]} << (8 * k);
  }
  return value;
}

bool firstPageSides(int fd, std::uint64_t* width, std::uint64_t* height) {
  unsigned char head[16] = {};
  if (readFully(fd, head, 16, 0) != 0) return false;
  const bool little = head[0] == 'I' && head[1] == 'I';
  if (!little && !(head[0] == 'M' && head[1] == 'M')) return false;
  const auto number = [&](const unsigned char* at, int bytes) {
    return storedNumber(at, bytes, little);
  };
  const bool big = number(head + 2, 2) == 43;
  if (!big && number(head + 2, 2) != 42) return false;
  const std::uint64_t directory = big ? number(head + 8, 8) : number(head + 4, 4);
  unsigned char count[8] = {};
  if (readFully(fd, count, big ? 8 : 2, directory) != 0) return false;
  const std::uint64_t entries = std::min<std::uint64_t>(number(count, big ? 8 : 2), 4096);
  const int entryBytes = big ? 20 : 12;
  bool found[2] = {false, false};
  for (std::uint64_t k = 0; k < entries; ++k) {
    unsigned char entry[20] = {};
    if (readFully(fd, entry, static_cast<std::size_t>(entryBytes),
                  directory + (big ? 8 : 2) + k * entryBytes) != 0) {
      return false;
    }
    const std::uint64_t tag = number(entry, 2);
    const std::uint64_t type = number(entry + 2, 2);
    if ((tag != TIFFTAG_IMAGEWIDTH && tag != TIFFTAG_IMAGELENGTH) ||
        (type != TIFF_SHORT && type != TIFF_LONG && type != TIFF_LONG8)) {
      continue;
    }
    const unsigned char* value = entry + (big ? 12 : 8);
    const std::uint64_t side = number(value, type == TIFF_SHORT ? 2 : type == TIFF_LONG ? 4 : 8);
    *(tag == TIFFTAG_IMAGEWIDTH ? width : height) = side;
    found[tag == TIFFTAG_IMAGEWIDTH ? 0 : 1] = true;
  }
  return found[0] && found[1];
}

// Where each directory (page) of a TIFF file starts, found by following
// the chain of directories in the file itself: two small reads a
// directory, where libtiff's own count reads every directory whole. The
// index of the last file read is kept, known by its device, inode, size
// and times, so that a map's worker given page after page of one file
// walks it once rather than once a page (which made a map over N pages
// take time in N squared). A directory whose link to the next cannot be
// read ends the chain, as it ends libtiff's count, and so does a loop.
struct DirectoryIndex {
  bool valid = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};
  struct timespec changed {};
  std::vector<std::uint64_t> offsets;
};

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::vector<std::uint64_t> walkDirectories(int fd, std::uint64_t size) {
  std::vector<std::uint64_t> offsets;
  unsigned char head[16] = {};
  if (readFully(fd, head, 8, 0) != 0) return offsets;
  const bool little = head[0] == 'I' && head[1] == 'I';
  const bool big = storedNumber(head + 2, 2, little) == 43;
  if (big && readFully(fd, head, 16, 0) != 0) return offsets;
  const int countBytes = big ? 8 : 2;
  const int linkBytes = big ? 8 : 4;
  const std::uint64_t entryBytes = big ? 20 : 12;
  std::uint64_t offset =
      big ? storedNumber(head + 8, 8, little) : storedNumber(head + 4, 4, little);
  std::unordered_set<std::uint64_t> seen;
  while (offset != 0 && offset < size && seen.insert(offset).second) {
    unsigned char number[8] = {};
    if (readFully(fd, number, static_cast<std::size_t>(countBytes), offset) != 0) break;
    const std::uint64_t entries = storedNumber(number, countBytes, little);
    if (entries > size / entryBytes) break;
    const std::uint64_t link =
        offset + static_cast<std::uint64_t>(countBytes) + entries * entryBytes;
    if (readFully(fd, number, static_cast<std::size_t>(linkBytes), link) != 0) break;
    offsets.push_back(offset);
    offset = storedNumber(number, linkBytes, little);
  }
  return offsets;
}

// The directories' offsets of the open file, as far as its chain can be
// followed (empty for no TIFF file: libtiff says why).
std::vector<std::uint64_t> directoryOffsets(int fd) {
  static DirectoryIndex index;
  struct stat status {};
  if (fstat(fd, &status) != 0) return {};
  if (!index.valid || index.device != status.st_dev || index.inode != status.st_ino ||
      index.size != status.st_size || !sameTime(index.modified, status.st_mtim) ||
      !sameTime(index.changed, status.st_ctim)) {
    index = DirectoryIndex();
    index.offsets = walkDirectories(fd, static_cast<std::uint64_t>(status.st_size));
    index.device = status.st_dev;
    index.inode = status.st_ino;
    index.size = status.st_size;
    index.modified = status.st_mtim;
    index.changed = status.st_ctim;
    index.valid = true;
  }
  return index.offsets;
}

// Where a libtiff seek lands in a stream of size bytes read or written at
// position, for the calls of ours that libtiff reads and writes through.
std::uint64_t seekTarget(std::uint64_t position, std::uint64_t size, toff_t offset, int whence) {
  const std::uint64_t base = whence == SEEK_CUR ? position : whence == SEEK_END ? size : 0;
  return base + offset;
}

// The file as libtiff reads it, through calls of ours: pread at a position
// of our own and, to open the file at a page other than its first, the
// header's link to the first directory read as that page's offset. libtiff
// then reads the page's directory as the file's first and walks none of
// the others (its own TIFFSetSubDirectory walks every directory before the
// page to number it, which made a map over N pages take time in N
// squared). libtiff never maps the file, so one that another program
// shortens meanwhile is a short read, never a SIGBUS.
class TiffInput {
 public:
  TiffInput(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  // Reads the directory at offset as the first; false when the header is
  // not one this can change (the caller opens the file as it is).
  bool startAt(std::uint64_t offset) {
    unsigned char head[4] = {};
    if (readFully(fd_, head, 4, 0) != 0) return false;
    const bool little = head[0] == 'I' && head[1] == 'I';
    if (!little && !(head[0] == 'M' && head[1] == 'M')) return false;
    const std::uint64_t version = storedNumber(head + 2, 2, little);
    if (version != 42 && version != 43) return false;
    linkAt_ = version == 43 ? 8 : 4;
    linkBytes_ = version == 43 ? 8 : 4;
    if (version == 42 && offset > 0xFFFFFFFFu) return false;
    for (unsigned k = 0; k < linkBytes_; ++k) {
      const unsigned shift = 8 * (little ? k : linkBytes_ - 1 - k);
      link_[k] = static_cast<unsigned char>(offset >> shift);
    }
    return true;
  }

  static tmsize_t read(thandle_t self, void* data, tmsize_t size) {
    auto* input = static_cast<TiffInput*>(self);
    if (size < 0) return -1;
    auto* to = static_cast<unsigned char*>(data);
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(size)) {
      const ssize_t part = pread(input->fd_, to + got, static_cast<std::size_t>(size) - got,
                                 static_cast<off_t>(input->position_ + got));
      if (part < 0 && errno == EINTR) continue;
      if (part < 0) return -1;
      if (part == 0) break;
      got += static_cast<std::size_t>(part);
    }
    for (unsigned k = 0; k < input->linkBytes_; ++k) {
      const std::uint64_t at = input->linkAt_ + k;
      if (at >= input->position_ && at < input->position_ + got) {
        to[at - input->position_] = input->link_[k];
      }
    }
    input->position_ += got;
    return static_cast<tmsize_t>(got);
  }
  static tmsize_t write(thandle_t /*self*/, void* /*data*/, tmsize_t /*size*/) { return -1; }
  static toff_t seek(thandle_t self, toff_t offset, int whence) {
    auto* input = static_cast<TiffInput*>(self);
    input->position_ = seekTarget(input->position_, input->size_, offset, whence);
    return input->position_;
  }
  static toff_t size(thandle_t self) { return static_cast<TiffInput*>(self)->size_; }
  // libtiff's close: the descriptor and this go with the TIFF.
  static int close(thandle_t self) {
    auto* input = static_cast<TiffInput*>(self);
    const int closed = ::close(input->fd_);
    delete input;
    return closed;
  }
  static int map(thandle_t /*self*/, void** /*base*/, toff_t* /*size*/) { return 0; }
  static void unmap(thandle_t /*self*/, void* /*base*/, toff_t /*size*/) {}

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
  std::uint64_t linkAt_ = 0;
  unsigned linkBytes_ = 0;  // 0: the header as it stands
  unsigned char link_[8] = {};
};

// The file for reading, with its size (only a regular file has a size
// that can bound what its header claims) and the offsets of its
// directories; opened at directory `page` when there is one (any other
// page is the first directory's: an ImageJ stack's images all are).
TIFF* openForReading(const std::string& path, double* size,
                     std::vector<std::uint64_t>* offsets = nullptr, long page = 0) {
  useHandlers();
  // Without O_NONBLOCK, opening a pipe would wait for a writer before the
  // pipe could be refused.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) refuseTiff(path, std::string("cannot open: ") + std::strerror(errno));
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    refuseTiff(path, std::string(fileKind(status.st_mode)) +
                         ", not a regular file, so its size cannot bound the image");
  }
  *size = static_cast<double>(status.st_size);
  std::vector<std::uint64_t> found = directoryOffsets(fd);
  auto* input = new TiffInput(fd, static_cast<std::uint64_t>(status.st_size));
  if (page > 0 && static_cast<std::size_t>(page) < found.size()) {
    input->startAt(found[static_cast<std::size_t>(page)]);
  }
  if (offsets != nullptr) *offsets = std::move(found);
  // libtiff owns the descriptor, through input, once it has opened the file.
  TIFF* tiff =
      TIFFClientOpen(path.c_str(), "rm", input, TiffInput::read, TiffInput::write, TiffInput::seek,
                     TiffInput::close, TiffInput::size, TiffInput::map, TiffInput::unmap);
  if (tiff == nullptr) {
    delete input;
    std::uint64_t width = 1;
    std::uint64_t height = 1;
    const bool sides = firstPageSides(fd, &width, &height);
    close(fd);
    if (sides && (width == 0 || height == 0)) {
      refuseTiff(path, std::string("the TIFF image is empty (") + std::to_string(width) + " x " +
                           std::to_string(height) + ")");
    }
    const std::string why = tiffReason("");
    refuseTiff(path, "not a TIFF file, or a damaged one" + (why.empty() ? why : ": " + why));
  }
  // The strips read straight from the file, and the images of a stack,
  // are read through the descriptor itself.
  TIFFSetFileno(tiff, fd);
  return tiff;
}

// The colour model a Photometric value names, in a message.
std::string photometricName(std::uint16_t photometric) {
  switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE: return "grayscale";
    case PHOTOMETRIC_RGB: return "RGB";
    case PHOTOMETRIC_PALETTE: return "palette (indexed-colour)";
    case PHOTOMETRIC_SEPARATED: return "CMYK (separated)";
    case PHOTOMETRIC_YCBCR: return "YCbCr";
    case PHOTOMETRIC_CIELAB: return "CIE L*a*b*";
    case PHOTOMETRIC_ICCLAB: return "ICC L*a*b*";
    case PHOTOMETRIC_ITULAB: return "ITU L*a*b*";
    case PHOTOMETRIC_MASK: return "transparency-mask";
    case PHOTOMETRIC_LOGL: return "LogL";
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

// How the samples of a page become the array.
enum class TiffKind {
  Samples,  // the stored samples as they are: gray, RGB, CMYK, L*a*b*, palette indices
  Rgba,     // converted to 8-bit RGB by libtiff's RGBA interface
};

// Everything read from the directory before a byte of the image.
struct TiffTags {
  Geometry geometry;  // as the array holds it: channels, and 8 bits for fewer stored
  TiffKind kind = TiffKind::Samples;
  std::uint16_t bits = 8;     // stored bits per sample (decoded ones for LogLuv)
  std::uint16_t samples = 1;  // stored samples per pixel
  std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  std::uint16_t fillOrder = FILLORDER_MSB2LSB;
  bool minIsWhite = false;
  bool separate = false;  // one plane after another
  std::uint16_t compression = COMPRESSION_NONE;
  std::string page;  // " (page N)" when a page was chosen, for messages
};

// The colour samples a pixel of each colour model holds, before any extra
// sample; 0 for a model whose samples are not read as stored.
std::uint16_t colourSamples(std::uint16_t photometric) {
  switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_PALETTE:
    case PHOTOMETRIC_LOGL: return 1;
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB:
    case PHOTOMETRIC_LOGLUV: return 3;
    case PHOTOMETRIC_SEPARATED: return 4;
    default: return 0;
  }
}

// Pages that only libtiff's RGBA interface turns into an array: subsampled
// YCbCr and old-style JPEG, whose stored samples are no grid of pixels.
bool onlyConverted(std::uint16_t photometric, std::uint16_t compression) {
  return photometric == PHOTOMETRIC_YCBCR || compression == COMPRESSION_OJPEG;
}

// The colour models that rgb: converts through libtiff's RGBA interface.
bool convertible(std::uint16_t photometric) {
  switch (photometric) {
    case PHOTOMETRIC_SEPARATED:
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB:
    case PHOTOMETRIC_LOGL:
    case PHOTOMETRIC_LOGLUV: return true;
    default: return false;
  }
}

// An ImageJ-style stack keeps every image in the first page's data and says
// how many there are only in its description ("ImageJ=...\nimages=4\n").
// The count is believed only as far as the bytes after the first image's
// start hold images of the first one's size (at the codec's largest ratio):
// a description of 4000000000 images in a file of 257 bytes gives the one
// image there is.
struct StackCount {
  std::uint32_t images = 1;
  unsigned long long claimed = 1;  // what the description says
};

StackCount imageJImages(TIFF* t, double fileSize) {
  StackCount count;
  const char* description = nullptr;
  if (TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &description) != 1 || description == nullptr ||
      std::strncmp(description, "ImageJ=", 7) != 0) {
    return count;
  }
  const char* images = std::strstr(description, "\nimages=");
  if (images == nullptr) return count;
  const unsigned long long claimed = std::strtoull(images + 8, nullptr, 10);
  if (claimed <= 1) return count;
  std::uint32_t height = 0;
  std::uint16_t samples = 1;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  const double frameBytes = static_cast<double>(TIFFScanlineSize64(t)) * height *
                            (planar == PLANARCONFIG_SEPARATE ? samples : 1);
  const double start =
      TIFFNumberOfStrips(t) > 0 ? static_cast<double>(TIFFGetStrileOffset(t, 0)) : fileSize;
  // The images end where the file does, or where its directory starts
  // after them (libtiff writes a directory after the data it describes).
  const double directory = static_cast<double>(TIFFCurrentDirOffset(t));
  const double end = directory > start ? std::min(directory, fileSize) : fileSize;
  const double held = frameBytes > 0 && start < end
                          ? std::floor((end - start) * maxRatio(compression) / frameBytes)
                          : 1;
  const double most = std::min<double>(std::numeric_limits<std::uint32_t>::max() - 1, held);
  count.claimed = claimed;
  count.images =
      static_cast<std::uint32_t>(std::max<double>(1, std::min(static_cast<double>(claimed), most)));
  return count;
}

// " (page N)" when a page was chosen, for messages about that page.
std::string pageText(long page) {
  return page < 0 ? std::string() : " (page " + std::to_string(page) + ")";
}

TiffTags readTiffTags(TIFF* t, const std::string& path, const ImageSource& source) {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t depth = 1;
  std::uint16_t format = SAMPLEFORMAT_UINT;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t extraCount = 0;
  std::uint16_t* extraTypes = nullptr;
  std::uint16_t inkSet = INKSET_CMYK;
  TiffTags tags;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(t, TIFFTAG_IMAGEDEPTH, &depth);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &tags.bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &tags.samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);
  TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &tags.orientation);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &tags.compression);
  TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &tags.fillOrder);
  TIFFGetFieldDefaulted(t, TIFFTAG_INKSET, &inkSet);
  const std::string page = pageText(source.page);
  tags.page = page;
  const auto refuse = [&](const std::string& what) {
    refuseTiff(path, what + " TIFF images are not supported" + page);
  };
  if (width == 0 || height == 0) {
    refuseTiff(path, std::string("the TIFF image is empty (") + std::to_string(width) + " x " +
                         std::to_string(height) + ")" + page);
  }
  if (TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &tags.photometric) != 1) {
    refuseTiff(path, std::string("the TIFF image has no Photometric tag, so what its ") +
                         std::to_string(tags.samples) +
                         (tags.samples == 1 ? " sample" : " samples") +
                         " per pixel stand for is unknown" + page);
  }
  const std::uint16_t photometric = tags.photometric;
  const std::string model = photometricName(photometric);
  if (tags.orientation < ORIENTATION_TOPLEFT || tags.orientation > ORIENTATION_LEFTBOT) {
    refuse(model + " with orientation " + std::to_string(tags.orientation));
  }
  if (depth != 1) refuse("3-D " + model + " (image depth " + std::to_string(depth) + ")");
  tags.geometry.width = width;
  tags.geometry.height = height;
  const bool alpha =
      extraCount == 1 && extraTypes != nullptr &&
      (extraTypes[0] == EXTRASAMPLE_ASSOCALPHA || extraTypes[0] == EXTRASAMPLE_UNASSALPHA);
  const bool palette = photometric == PHOTOMETRIC_PALETTE;
  if (source.colours && !palette && !convertible(photometric) &&
      !onlyConverted(photometric, tags.compression)) {
    refuseTiff(path,
               "rgb: takes palette (indexed-colour) images and the colour models libtiff "
               "converts to RGB (CMYK, L*a*b*, LogLuv, YCbCr), and this TIFF image is " +
                   model + page);
  }
  if (onlyConverted(photometric, tags.compression) || (source.colours && !palette)) {
    char why[1024] = "";
    if (TIFFRGBAImageOK(t, why) != 1) {
      refuseTiff(path, model + " TIFF images of this kind are not supported" + page + ": " + why);
    }
    tags.kind = TiffKind::Rgba;
    tags.geometry.classID = qzUINT8_CLASS;
    tags.geometry.channels = alpha ? 4 : 3;
    return tags;
  }
  const std::uint16_t colours = colourSamples(photometric);
  if (colours == 0) refuse(model);
  if (photometric == PHOTOMETRIC_SEPARATED && inkSet != INKSET_CMYK) {
    refuse(model + " with inks other than cyan, magenta, yellow and black (InkSet " +
           std::to_string(inkSet) + ")");
  }
  if (tags.samples != colours + extraCount || extraCount > 1 || (palette && extraCount > 0)) {
    refuse(model + " with " + std::to_string(extraCount) +
           (extraCount == 1 ? " extra sample" : " extra samples") + " (" +
           std::to_string(tags.samples) + " samples per pixel)");
  }
  if (photometric == PHOTOMETRIC_LOGL || photometric == PHOTOMETRIC_LOGLUV) {
    // LogLuv keeps a logarithm of the luminance and a chromaticity; the
    // samples are what libtiff decodes them to, 32-bit float: X, Y, Z, or
    // Y alone for LogL.
    if ((tags.compression != COMPRESSION_SGILOG && tags.compression != COMPRESSION_SGILOG24) ||
        extraCount > 0 || TIFFSetField(t, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT) != 1) {
      refuse(model + " " + compressionName(tags.compression) + " (" + std::to_string(tags.samples) +
             " samples per pixel)");
    }
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &tags.bits);
    format = SAMPLEFORMAT_IEEEFP;
    if (tags.bits != 32) refuse(model + " decoded to " + std::to_string(tags.bits) + " bits");
  }
  if (format == SAMPLEFORMAT_UINT &&
      (tags.bits == 1 || tags.bits == 2 || tags.bits == 4 || tags.bits == 8)) {
    tags.geometry.classID = qzUINT8_CLASS;
  } else if (format == SAMPLEFORMAT_UINT && tags.bits == 16) {
    tags.geometry.classID = qzUINT16_CLASS;
  } else if (format == SAMPLEFORMAT_IEEEFP && tags.bits == 32 && !palette) {
    tags.geometry.classID = qzSINGLE_CLASS;
  } else if (format == SAMPLEFORMAT_IEEEFP && tags.bits == 64 && !palette) {
    tags.geometry.classID = qzDOUBLE_CLASS;
  } else {
    refuse(sampleName(format, tags.bits) + " " + model);
  }
  tags.minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
  // White as the least value has no one meaning for floating samples.
  if (tags.minIsWhite && format == SAMPLEFORMAT_IEEEFP) refuse("min-is-white floating-point");
  // Inverting would turn the alpha too.
  if (tags.minIsWhite && extraCount > 0) refuse("min-is-white grayscale with an extra sample");
  tags.geometry.channels = tags.samples;
  tags.separate = planar == PLANARCONFIG_SEPARATE && tags.samples > 1;
  return tags;
}

// Refuses a header that claims more than the file holds, before the array
// exists: the strips' or tiles' bytes that lie inside the file, decoded at
// the codec's largest ratio, must cover the decoded data the header claims.
void checkStriles(TIFF* t, const std::string& path, const TiffTags& tags, double fileSize) {
  const bool tiled = TIFFIsTiled(t) != 0;
  // A codec that libtiff cannot decode gives no data at all, whatever the
  // header claims: refused before anything is sized by that claim (an
  // unknown codec's ratio would otherwise let a few bytes claim megabytes).
  if (tags.compression != COMPRESSION_NONE && TIFFIsCODECConfigured(tags.compression) != 1) {
    refuseTiff(path, "cannot read the TIFF image: its compression (scheme " +
                         std::to_string(tags.compression) + ") is not one libtiff decodes");
  }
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
    refuseTiff(path, std::string("the TIFF image claims ") + std::to_string(striles) + " " +
                         (tiled ? "tiles" : "strips") + ", more than its size can hold: damaged");
  }
}

// Samples of fewer than 8 bits, packed from the high bit of each byte on
// (libtiff has already put the bits in that order), one byte each; with
// invert, min-is-white ones become min-is-black ones.
void unpackRow(const unsigned char* packed, unsigned char* to, std::size_t count, unsigned bits,
               bool invert) {
  const unsigned most = (1U << bits) - 1;
  const unsigned perByte = 8 / bits;
  for (std::size_t k = 0; k < count; ++k) {
    const unsigned shift = 8 - bits * (static_cast<unsigned>(k % perByte) + 1);
    const unsigned value = (packed[k / perByte] >> shift) & most;
    to[k] = static_cast<unsigned char>(invert ? most - value : value);
  }
}

// Uncompressed strips whose bytes are what libtiff's decoding would give
// (whole bytes per sample, the bits in their usual order, and samples of
// one byte or in the machine's own byte order) are read straight from the
// file: strips that lie one after another in it are a run of rows read
// with one pread into the caller's block. A strip that is short or reaches
// past the end of the file is left to libtiff, which reports it as it
// always has; a file that becomes shorter while it is read is refused as
// truncated, never read past its end.
class RawStrips {
 public:
  RawStrips(TIFF* t, const TiffTags& tags, std::uint32_t rowsPerStrip, std::size_t rowBytes)
      : t_(t), height_(tags.geometry.height), rowsPerStrip_(rowsPerStrip), rowBytes_(rowBytes) {
    if (tags.compression != COMPRESSION_NONE || tags.fillOrder != FILLORDER_MSB2LSB ||
        tags.bits < 8 || (TIFFIsByteSwapped(t) != 0 && tags.bits != 8)) {
      return;
    }
    fd_ = TIFFFileno(t);
    struct stat status {};
    if (fstat(fd_, &status) != 0 || status.st_size <= 0) {
      fd_ = -1;
      return;
    }
    fileSize_ = static_cast<std::uint64_t>(status.st_size);
  }

  // Up to `rows` rows from strip `strip` on, in whole strips that follow one
  // another in the file: their count in *taken, and where they start;
  // 0 taken when the first strip is not one to read here.
  std::uint64_t run(std::uint32_t strip, std::uint32_t rows, std::uint32_t* taken) const {
    *taken = 0;
    if (fd_ < 0) return 0;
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
    return start;
  }

  // The bytes of a run into to; a file that ends first is refused.
  void read(const std::string& path, unsigned char* to, std::size_t bytes,
            std::uint64_t offset) const {
    refuseFailed(path, readFully(fd_, to, bytes, offset));
  }

  // read() for a worker thread: it throws nothing and gives readFully's
  // failure for refuseFailed on the calling thread.
  int readOnWorker(unsigned char* to, std::size_t bytes, std::uint64_t offset) const noexcept {
    return readFully(fd_, to, bytes, offset);
  }

  // A failure of readFully refused as read() refuses it; 0 passes.
  static void refuseFailed(const std::string& path, int failure) {
    if (failure < 0) {
      refuseTiff(path,
                 "cannot read the TIFF image: the file became shorter while it was read: damaged "
                 "or truncated");
    }
    if (failure > 0) refuseTiff(path, std::string("cannot read: ") + std::strerror(failure));
  }

 private:
  TIFF* t_;
  std::uint32_t height_;
  std::uint32_t rowsPerStrip_;
  std::size_t rowBytes_;
  int fd_ = -1;
  std::uint64_t fileSize_ = 0;
};

// Every strip of every plane read straight into the array where its rows
// are the array's bytes as they stand, when every strip is one the file's
// bytes give (RawStrips): no buffer between, and the runs of strips cut
// into pieces read at once on the worker threads, so that the fresh
// array's pages are faulted in and filled by many threads, not one. False,
// with nothing read, when a strip is not such a strip.
bool readStripsInPlace(const std::string& path, const RawStrips& raw, RowPlacer* placer,
                       std::uint32_t height, std::uint32_t rowsPerStrip, std::uint32_t planes,
                       std::size_t rowBytes) {
  struct Piece {
    unsigned char* to;
    std::size_t bytes;
    std::uint64_t at;
  };
  // Pieces of whole huge pages of the array (which starts on one), so that
  // no page is faulted by two threads; small enough that every thread gets
  // some of a large image.
  constexpr std::size_t pieceBytes = std::size_t{2} << 20;
  const std::uint32_t stripsPerPlane = (height - 1) / rowsPerStrip + 1;
  std::vector<Piece> pieces;
  for (std::uint32_t plane = 0; plane < planes; ++plane) {
    unsigned char* const start = placer->rowsInPlace(0, 1, plane);
    if (start == nullptr) return false;
    for (std::uint32_t row = 0; row < height;) {
      std::uint32_t taken = 0;
      const std::uint64_t at =
          raw.run(plane * stripsPerPlane + row / rowsPerStrip, height - row, &taken);
      if (taken == 0) return false;
      const std::size_t first = std::size_t{row} * rowBytes;
      const std::size_t bytes = std::size_t{taken} * rowBytes;
      for (std::size_t done = 0; done < bytes;) {
        // The piece ends on a huge-page boundary of the array.
        const std::size_t end =
            std::min(bytes, (first + done) / pieceBytes * pieceBytes + pieceBytes - first);
        pieces.push_back({start + first + done, end - done, at + done});
        done = end;
      }
      row += taken;
    }
  }
  std::vector<int> failures(pieces.size(), 0);
  runOnHostThreads(pieces.size(), [&](std::size_t k) {
    failures[k] = raw.readOnWorker(pieces[k].to, pieces[k].bytes, pieces[k].at);
  });
  for (const int failure : failures) RawStrips::refuseFailed(path, failure);
  return true;
}

void readStrips(TIFF* t, const std::string& path, const TiffTags& tags, RowPlacer* placer) {
  const Geometry& g = tags.geometry;
  const std::uint32_t samples = tags.separate ? 1 : g.channels;
  const std::uint32_t planes = tags.separate ? g.channels : 1;
  const std::size_t rowBytes = g.rowBytes(samples);
  const std::size_t packedRowBytes =
      (static_cast<std::size_t>(g.width) * samples * tags.bits + 7) / 8;
  std::uint32_t rowsPerStrip = g.height;
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  rowsPerStrip = std::clamp<std::uint32_t>(rowsPerStrip, 1, g.height);
  const std::uint32_t stripsPerPlane = (g.height - 1) / rowsPerStrip + 1;
  if (static_cast<std::size_t>(TIFFScanlineSize64(t)) != packedRowBytes ||
      TIFFNumberOfStrips(t) != stripsPerPlane * planes) {
    refuseTiff(path, std::string("the TIFF image's strips are not rows of ") +
                         std::to_string(samples) + " samples per pixel: damaged");
  }
  const RawStrips raw(t, tags, rowsPerStrip, rowBytes);
  if (samples == 1 &&
      readStripsInPlace(path, raw, placer, g.height, rowsPerStrip, planes, rowBytes)) {
    return;
  }
  // Whole strips, at least a block of rows when the strips are shorter.
  const std::uint32_t stripsPerBlock =
      std::max<std::uint32_t>(1, blockRowsFor(rowBytes, g.height) / rowsPerStrip);
  const std::uint32_t maxRows = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{stripsPerBlock} * rowsPerStrip, g.height));
  std::vector<unsigned char> buffer(maxRows * rowBytes);
  // Samples of fewer than 8 bits are decoded a strip at a time into their
  // own buffer and unpacked from there.
  std::vector<unsigned char> packed(tags.bits < 8 ? rowsPerStrip * packedRowBytes : 0);
  const bool invertPacked = tags.bits < 8 && tags.minIsWhite;
  for (std::uint32_t plane = 0; plane < planes; ++plane) {
    for (std::uint32_t strip = 0; strip < stripsPerPlane; strip += stripsPerBlock) {
      const std::uint32_t first = strip * rowsPerStrip;
      const std::uint32_t rows = std::min(maxRows, g.height - first);
      std::uint32_t done = 0;
      for (std::uint32_t s = strip; done < rows;) {
        unsigned char* to = buffer.data() + done * rowBytes;
        std::uint32_t taken = 0;
        const std::uint64_t at = raw.run(plane * stripsPerPlane + s, rows - done, &taken);
        if (taken > 0) {
          raw.read(path, to, taken * rowBytes, at);
          done += taken;
          s += (taken - 1) / rowsPerStrip + 1;
          continue;
        }
        const std::uint32_t stripRows = std::min(rowsPerStrip, rows - done);
        const tmsize_t bytes = static_cast<tmsize_t>(stripRows * packedRowBytes);
        unsigned char* decoded = packed.empty() ? to : packed.data();
        if (TIFFReadEncodedStrip(t, plane * stripsPerPlane + s, decoded, bytes) != bytes) {
          readFailure(path);
        }
        for (std::uint32_t r = 0; !packed.empty() && r < stripRows; ++r) {
          unpackRow(decoded + r * packedRowBytes, to + r * rowBytes, std::size_t{g.width} * samples,
                    tags.bits, invertPacked);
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
  const std::size_t packedTileRowBytes =
      (static_cast<std::size_t>(tileWidth) * samples * tags.bits + 7) / 8;
  const tmsize_t tileBytes = TIFFTileSize(t);
  if (tileWidth == 0 || tileLength == 0 || tileBytes <= 0 ||
      static_cast<std::size_t>(tileBytes) != packedTileRowBytes * tileLength) {
    refuseTiff(path, std::string("the TIFF image's tiles are not rows of ") +
                         std::to_string(samples) + " samples per pixel: damaged");
  }
  std::vector<unsigned char> tile(static_cast<std::size_t>(tileBytes));
  // Samples of fewer than 8 bits: each tile row unpacked here first.
  std::vector<unsigned char> unpacked(tags.bits < 8 ? tileRowBytes : 0);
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
          const unsigned char* from = tile.data() + r * packedTileRowBytes;
          if (!unpacked.empty()) {
            unpackRow(from, unpacked.data(), std::size_t{tileWidth} * samples, tags.bits,
                      tags.minIsWhite);
            from = unpacked.data();
          }
          std::memcpy(rows.data() + r * rowBytes + x * pixelBytes, from, columnBytes);
        }
      }
      placer->place(rows.data(), y, count, samples, plane);
    }
  }
}

// A page libtiff converts to RGB itself, through its RGBA interface, in the
// stored order of rows (asked for in the page's own orientation, libtiff
// flips nothing), then placed as any 8-bit RGB or RGBA image. libtiff
// premultiplies an unassociated alpha into the colours, as the readers
// built on this interface give them.
void readRgba(TIFF* t, const std::string& path, const TiffTags& tags, RowPlacer* placer) {
  const Geometry& g = tags.geometry;
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(g.width) * g.height);
  if (TIFFReadRGBAImageOriented(t, g.width, g.height, raster.data(), tags.orientation, 0) != 1) {
    refuseTiff(path, "cannot convert the " + photometricName(tags.photometric) +
                         " TIFF image to RGB" + tags.page + ": " +
                         tiffReason("corrupt or truncated"));
  }
  const std::size_t rowBytes = g.rowBytes(g.channels);
  const std::uint32_t blockRows = blockRowsFor(rowBytes, g.height);
  std::vector<unsigned char> rows(blockRows * rowBytes);
  for (std::uint32_t first = 0; first < g.height; first += blockRows) {
    const std::uint32_t count = std::min(blockRows, g.height - first);
    unsigned char* to = rows.data();
    for (std::size_t k = std::size_t{first} * g.width; k < std::size_t{first + count} * g.width;
         ++k) {
      const std::uint32_t pixel = raster[k];
      *to++ = static_cast<unsigned char>(TIFFGetR(pixel));
      *to++ = static_cast<unsigned char>(TIFFGetG(pixel));
      *to++ = static_cast<unsigned char>(TIFFGetB(pixel));
      if (g.channels == 4) *to++ = static_cast<unsigned char>(TIFFGetA(pixel));
    }
    placer->place(rows.data(), first, count, g.channels, 0);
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
  void useBlock(const std::vector<unsigned char>& block) { useBlock(block.data(), block.size()); }
  void useBlock(const unsigned char* block, std::size_t bytes) {
    block_ = block;
    blockEnd_ = block + bytes;
  }
  // Writes what is kept back of the block, before the block is freed or
  // refilled: libtiff's own memory may then lie where it was, and must never
  // be taken for it.
  bool leaveBlock() {
    block_ = nullptr;
    blockEnd_ = nullptr;
    return flush();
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

  // Zeros from the end of the file to the next multiple of `multiple`
  // bytes, where libtiff puts the next strip it appends: a page's image
  // data then starts on a page of the file. Writes into the page cache that
  // start on a page boundary took half the time of the same writes 8 bytes
  // past one (the header's size), 10 ms against 20 for 32 MiB here.
  bool padTo(std::uint64_t multiple) {
    if (!flush()) return false;
    const std::uint64_t end = (size_ + multiple - 1) / multiple * multiple;
    if (end == size_) return true;
    const std::vector<unsigned char> zeros(static_cast<std::size_t>(end - size_), 0);
    if (!file_.writeAt(zeros.data(), zeros.size(), size_)) return false;
    size_ = end;
    return true;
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
    output->position_ = seekTarget(output->position_, output->size_, offset, whence);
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

// Image `frame` of an ImageJ-style stack: the images lie one after another
// from the first strip on, each as the page's directory describes the
// first. Only uncompressed stacks whose first image is one run of strips
// are read this way.
void readImageJFrame(TIFF* t, const std::string& path, const TiffTags& tags, std::uint32_t frame,
                     double fileSize, RowPlacer* placer) {
  const Geometry& g = tags.geometry;
  const std::size_t rowBytes = g.rowBytes(g.channels);
  const std::string page = " (page " + std::to_string(frame) + ")";
  if (tags.kind != TiffKind::Samples || tags.compression != COMPRESSION_NONE || tags.bits < 8 ||
      tags.separate || tags.fillOrder != FILLORDER_MSB2LSB || TIFFIsTiled(t) != 0) {
    refuseTiff(path, std::string("only the first image of a compressed or tiled ImageJ stack ") +
                         "can be read (choose it as " + path + "[0])" + page);
  }
  // The other images lie where the first one's strips would go on, which
  // only strips that follow one another say: with a gap between them, the
  // stride from image to image is unknown.
  const std::uint32_t strips = TIFFNumberOfStrips(t);
  const std::uint64_t start = TIFFGetStrileOffset(t, 0);
  std::uint64_t end = start;
  bool contiguous = true;
  for (std::uint32_t s = 0; s < strips && contiguous; ++s) {
    contiguous = TIFFGetStrileOffset(t, s) == end;
    end += TIFFGetStrileByteCount(t, s);
  }
  const double frameBytes = static_cast<double>(rowBytes) * g.height;
  if (!contiguous) {
    refuseTiff(path, std::string("the first image of the ImageJ stack lies in strips with gaps ") +
                         "between them, so where its other images lie is unknown: only " + path +
                         "[0] can be read" + page);
  }
  if (static_cast<double>(end - start) < frameBytes) {
    refuseTiff(path, "the strips of the ImageJ stack's first image hold " +
                         std::to_string(end - start) + " bytes, less than the image's " +
                         std::to_string(static_cast<std::uint64_t>(frameBytes)) + ": damaged" +
                         page);
  }
  const double at = static_cast<double>(start) + frameBytes * frame;
  if (at + frameBytes > fileSize) {
    refuseTiff(path,
               std::string("image ") + std::to_string(frame) +
                   " of the ImageJ stack lies past the end of the file: damaged or truncated");
  }
  const std::uint32_t blockRows = blockRowsFor(rowBytes, g.height);
  std::vector<unsigned char> rows(blockRows * rowBytes);
  const int fd = TIFFFileno(t);
  for (std::uint32_t first = 0; first < g.height; first += blockRows) {
    const std::uint32_t count = std::min(blockRows, g.height - first);
    const std::size_t bytes = count * rowBytes;
    const int failure = readFully(fd, rows.data(), bytes,
                                  static_cast<std::uint64_t>(at) + std::uint64_t{first} * rowBytes);
    if (failure != 0) {
      refuseTiff(path, std::string("cannot read the TIFF image: ") +
                           (failure < 0 ? "damaged or truncated" : std::strerror(failure)));
    }
    if (TIFFIsByteSwapped(t) != 0) {
      const tmsize_t n = static_cast<tmsize_t>(bytes / g.sampleBytes());
      switch (g.sampleBytes()) {
        case 2: TIFFSwabArrayOfShort(reinterpret_cast<std::uint16_t*>(rows.data()), n); break;
        case 4: TIFFSwabArrayOfLong(reinterpret_cast<std::uint32_t*>(rows.data()), n); break;
        case 8: TIFFSwabArrayOfDouble(reinterpret_cast<double*>(rows.data()), n); break;
        default: break;
      }
    }
    placer->place(rows.data(), first, count, g.channels, 0);
  }
}

// The colours of a palette page's indices, as its ColorMap holds them
// (16 bits a component).
qz::ArrayPtr tiffColours(TIFF* t, const std::string& path, const TiffTags& tags,
                         const qzArray* indices) {
  std::uint16_t* red = nullptr;
  std::uint16_t* green = nullptr;
  std::uint16_t* blue = nullptr;
  if (TIFFGetField(t, TIFFTAG_COLORMAP, &red, &green, &blue) != 1) {
    refuseTiff(path, std::string("the palette TIFF image has no ColorMap: damaged"));
  }
  const std::size_t entries = std::size_t{1} << tags.bits;
  std::vector<std::uint16_t> palette(3 * entries);
  for (std::size_t k = 0; k < entries; ++k) {
    palette[3 * k] = red[k];
    palette[3 * k + 1] = green[k];
    palette[3 * k + 2] = blue[k];
  }
  return paletteColours(path, indices, palette, qzUINT16_CLASS);
}

// How a TIFF output is stored: its codec, predictor and strips, and
// whether its offsets need BigTIFF's 64 bits.
struct TiffLayout {
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint16_t predictor = PREDICTOR_NONE;
  std::uint32_t rowsPerStrip = 0;
  bool big = false;
};

// Compressed strips of about this many bytes of rows: small enough that an
// image of a few megabytes still gives every thread strips to compress,
// large enough that a strip's table entry and codec start cost nothing.
constexpr std::size_t compressedStripBytes = std::size_t{64} << 10;

// Classic TIFF addresses its file with 32-bit offsets.
constexpr double classicTiffBytes = 4294967296.0;

// The most bytes a strip of `bytes` can take after the codec: deflate and
// zstd store data they cannot shrink in blocks with a few bytes of framing;
// LZW spends at most 12 bits on a byte, and a clear code every 4094 codes.
double worstStripBytes(std::uint16_t compression, double bytes) {
  switch (compression) {
    case COMPRESSION_NONE: return bytes;
    case COMPRESSION_LZW: return bytes * 1.51 + 16;
    default: return bytes * 1.01 + 1024;
  }
}

void setImageTags(TIFF* t, const Geometry& g, std::uint32_t height, const TiffLayout& layout) {
  const bool floating = g.classID == qzSINGLE_CLASS || g.classID == qzDOUBLE_CLASS;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, g.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(g.channels));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(g.sampleBytes() * 8));
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, floating ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, g.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  if (g.channels == 2 || g.channels == 4) {
    // The last plane is alpha, as read: unassociated, the colours as they are.
    const std::uint16_t alpha[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, alpha);
  }
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, layout.compression);
  if (layout.compression != COMPRESSION_NONE) {
    TIFFSetField(t, TIFFTAG_PREDICTOR, layout.predictor);
    // Fast levels: the write keeps pace with the disk, for files within a
    // few percent of the default levels' size (doc/performance.md).
    if (layout.compression == COMPRESSION_ADOBE_DEFLATE) TIFFSetField(t, TIFFTAG_ZIPQUALITY, 1);
    if (layout.compression == COMPRESSION_ZSTD) TIFFSetField(t, TIFFTAG_ZSTD_LEVEL, 3);
  }
  if (layout.rowsPerStrip != 0) TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip);
}

// The pixel size, in the unit it came in: a PNG's metres as centimetres,
// TIFF's nearest unit, a hundredth the count.
void setResolution(TIFF* t, const std::optional<Resolution>& resolution) {
  if (!resolution) return;
  double scale = 1;
  std::uint16_t unit = RESUNIT_INCH;
  switch (resolution->unit) {
    case Resolution::Unit::none: unit = RESUNIT_NONE; break;
    case Resolution::Unit::inch: break;
    case Resolution::Unit::centimetre: unit = RESUNIT_CENTIMETER; break;
    case Resolution::Unit::metre:
      unit = RESUNIT_CENTIMETER;
      scale = 0.01;
      break;
  }
  TIFFSetField(t, TIFFTAG_XRESOLUTION, resolution->x * scale);
  TIFFSetField(t, TIFFTAG_YRESOLUTION, resolution->y * scale);
  TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, unit);
}

// A TIFF file in memory, that libtiff writes one band's strips into on a
// worker; the strips are then copied out of it as they stand.
class MemoryTiff {
 public:
  std::vector<unsigned char> bytes;

  static tmsize_t write(thandle_t self, void* data, tmsize_t size) {
    auto* file = static_cast<MemoryTiff*>(self);
    const auto count = static_cast<std::size_t>(size);
    if (file->position_ + count > file->bytes.size()) file->bytes.resize(file->position_ + count);
    std::memcpy(file->bytes.data() + file->position_, data, count);
    file->position_ += count;
    return size;
  }
  static tmsize_t read(thandle_t self, void* data, tmsize_t size) {
    auto* file = static_cast<MemoryTiff*>(self);
    const std::size_t count =
        std::min(static_cast<std::size_t>(size),
                 file->bytes.size() - std::min(file->position_, file->bytes.size()));
    std::memcpy(data, file->bytes.data() + file->position_, count);
    file->position_ += count;
    return static_cast<tmsize_t>(count);
  }
  static toff_t seek(thandle_t self, toff_t offset, int whence) {
    auto* file = static_cast<MemoryTiff*>(self);
    const std::uint64_t base = whence == SEEK_CUR   ? file->position_
                               : whence == SEEK_END ? file->bytes.size()
                                                    : 0;
    file->position_ = static_cast<std::size_t>(base + offset);
    return file->position_;
  }
  static toff_t size(thandle_t self) { return static_cast<MemoryTiff*>(self)->bytes.size(); }
  static int close(thandle_t /*self*/) { return 0; }
  static int map(thandle_t /*self*/, void** /*base*/, toff_t* /*size*/) { return 0; }
  static void unmap(thandle_t /*self*/, void* /*base*/, toff_t /*size*/) {}

 private:
  std::size_t position_ = 0;
};

// A band of whole strips, encoded on a worker by libtiff's own codec and
// predictor in a TIFF of its own in memory, so that every reader's decoder
// meets libtiff's encoding, and written into the file by the calling
// thread.
struct EncodedBand {
  MemoryTiff file;
  std::vector<std::uint64_t> offsets;  // each strip's bytes in file.bytes
  std::vector<std::uint64_t> counts;
  std::string failure;  // empty when every strip is encoded
};

// libtiff's messages for one band's file, kept with the band: the workers
// must not share the one handler of the calling thread. Declared
// printf-like so the compiler accepts libtiff's format as one.
__attribute__((format(printf, 4, 0))) int bandError(TIFF* /*tiff*/, void* band,
                                                    const char* /*module*/, const char* format,
                                                    va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  static_cast<EncodedBand*>(band)->failure = text;
  return 1;
}
int bandWarning(TIFF* /*tiff*/, void* /*band*/, const char* /*module*/, const char* /*format*/,
                va_list /*args*/) {
  return 1;
}

// Encodes rowCount rows (changed in place: the predictor differences them)
// as strips of layout.rowsPerStrip rows. Runs on a worker: nothing here
// throws or calls the host; a failure stays in band->failure.
void encodeBand(const Geometry& g, const TiffLayout& layout, unsigned char* rows,
                std::uint32_t rowCount, EncodedBand* band) noexcept {
  band->failure.clear();
  band->offsets.clear();
  band->counts.clear();
  try {
    band->file = MemoryTiff();
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, bandError, band);
    TIFFOpenOptionsSetWarningHandlerExtR(options, bandWarning, band);
    TIFF* t = TIFFClientOpenExt("band", "wm", &band->file, MemoryTiff::read, MemoryTiff::write,
                                MemoryTiff::seek, MemoryTiff::close, MemoryTiff::size,
                                MemoryTiff::map, MemoryTiff::unmap, options);
    TIFFOpenOptionsFree(options);
    if (t == nullptr) {
      if (band->failure.empty()) band->failure = "the codec cannot start";
      return;
    }
    setImageTags(t, g, rowCount, layout);
    const std::size_t rowBytes = g.rowBytes(g.channels);
    const std::uint32_t strips = (rowCount - 1) / layout.rowsPerStrip + 1;
    for (std::uint32_t s = 0; s < strips && band->failure.empty(); ++s) {
      const std::uint32_t first = s * layout.rowsPerStrip;
      const std::uint32_t count = std::min(layout.rowsPerStrip, rowCount - first);
      const auto bytes = static_cast<tmsize_t>(count * rowBytes);
      if (TIFFWriteEncodedStrip(t, s, rows + first * rowBytes, bytes) != bytes) {
        if (band->failure.empty()) band->failure = "the codec failed";
        break;
      }
      band->offsets.push_back(TIFFGetStrileOffset(t, s));
      band->counts.push_back(TIFFGetStrileByteCount(t, s));
    }
    // Frees the file's structures without writing its directory: only the
    // strips are wanted.
    TIFFCleanup(t);
  } catch (const std::bad_alloc&) {
    band->failure = "out of memory";
  }
}

// Writes a round's encoded bands, from strip `strip` on, into the file
// through libtiff, in order; false when a band was not encoded or libtiff
// refuses. May run on a worker while the next round is encoded: it only
// moves bytes, and throws nothing.
bool writeBands(TIFF* t, TiffOutput* output, std::vector<EncodedBand>& bands, std::uint32_t count,
                std::uint32_t strip) noexcept {
  for (std::uint32_t b = 0; b < count; ++b) {
    EncodedBand& band = bands[b];
    if (!band.failure.empty()) return false;
    output->useBlock(band.file.bytes);
    for (std::size_t s = 0; s < band.offsets.size(); ++s, ++strip) {
      const auto bytes = static_cast<tmsize_t>(band.counts[s]);
      if (TIFFWriteRawStrip(t, strip, band.file.bytes.data() + band.offsets[s], bytes) != bytes) {
        output->leaveBlock();
        return false;
      }
    }
  }
  // The bands are refilled two rounds on.
  return output->leaveBlock();
}

// Every strip of the image compressed: a round of bands, a few a thread,
// is gathered from the array and encoded on the workers (each takes the
// next band left, so a slow thread holds up no other) while one of them
// writes the round before, in order. Memory beside the array stays two
// rounds of a few bands a thread.
template <class Failed>
void writeCompressedStrips(TIFF* t, const std::string& path, TiffOutput* output, const Geometry& g,
                           const qzArray* array, const TiffLayout& layout, const Failed& failed) {
  const std::size_t rowBytes = g.rowBytes(g.channels);
  const std::vector<qzSize64> shape = storedShape(g);
  // Bands of about 256 KiB of rows: each codec start is paid for by a few
  // strips, and two of them a thread keep every thread busy to the end of
  // a round while the rounds stay small beside the array.
  const std::uint32_t stripsPerBand = static_cast<std::uint32_t>(std::max<std::size_t>(
      1, (std::size_t{256} << 10) / (std::size_t{layout.rowsPerStrip} * rowBytes)));
  const std::uint64_t bandRows64 = std::uint64_t{stripsPerBand} * layout.rowsPerStrip;
  const std::uint32_t bandRows =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(bandRows64, g.height));
  const std::uint32_t bandCount = (g.height - 1) / bandRows + 1;
  const std::uint32_t roundBands = std::min<std::uint32_t>(bandCount, 2 * workers::threadCount());
  std::vector<unsigned char> rows(std::size_t{roundBands} * bandRows * rowBytes);
  std::vector<EncodedBand> bands[2] = {std::vector<EncodedBand>(roundBands),
                                       std::vector<EncodedBand>(roundBands)};
  const auto check = [&](std::vector<EncodedBand>& written, bool wrote) {
    if (wrote) return;
    for (const EncodedBand& band : written) {
      if (!band.failure.empty()) {
        output->file().check();
        writeError(path, "the TIFF codec failed: " + band.failure);
      }
    }
    failed();
  };
  std::uint32_t previousCount = 0;  // bands of the round before, still to write
  std::uint32_t previousStrip = 0;
  std::size_t set = 0;
  for (std::uint32_t roundFirst = 0; roundFirst < g.height; set ^= 1) {
    const std::uint32_t roundRows = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{roundBands} * bandRows, g.height - roundFirst));
    const std::uint32_t count = (roundRows - 1) / bandRows + 1;
    gatherStoredRows(array, g, shape, rows.data(), roundFirst, roundRows);
    // Task 0 writes the round before, when there is one; the others encode.
    const std::uint32_t writing = previousCount != 0 ? 1 : 0;
    bool wrote = true;
    runOnHostThreads(count + writing, [&](std::size_t task) {
      if (task < writing) {
        wrote = writeBands(t, output, bands[set ^ 1], previousCount, previousStrip);
        return;
      }
      const std::uint32_t first = static_cast<std::uint32_t>(task - writing) * bandRows;
      encodeBand(g, layout, rows.data() + first * rowBytes, std::min(bandRows, roundRows - first),
                 &bands[set][task - writing]);
    });
    check(bands[set ^ 1], wrote);
    previousCount = count;
    previousStrip = roundFirst / layout.rowsPerStrip;
    roundFirst += roundRows;
  }
  check(bands[set ^ 1], writeBands(t, output, bands[set ^ 1], previousCount, previousStrip));
}

}  // namespace

namespace {

// The pages a page selector may choose: the directories, or an ImageJ
// stack's images as far as its bytes hold them.
struct TiffPages {
  std::vector<std::uint64_t> offsets;  // of the directories
  StackCount stack;                    // of a file of one directory
  long count() const {
    return offsets.size() == 1 ? static_cast<long>(stack.images)
                               : static_cast<long>(offsets.size());
  }
  // "3 pages", "3 images in one page (an ImageJ stack)", ...
  std::string counted() const {
    const long pages = count();
    std::string text = std::to_string(pages);
    if (stack.images <= 1) return text + (pages == 1 ? " page" : " pages");
    text += " images in one page (an ImageJ stack";
    if (stack.claimed > stack.images) {
      text += ", whose description claims " + std::to_string(stack.claimed) +
              ", more than its data holds";
    }
    return text + ")";
  }
};

// The pages of a file opened at its first directory; offsets as
// openForReading found them (none: libtiff opened what the walk could not
// follow, one page).
TiffPages pagesOf(TIFF* t, double fileSize, std::vector<std::uint64_t> offsets) {
  TiffPages pages;
  pages.offsets = std::move(offsets);
  if (pages.offsets.empty()) pages.offsets.push_back(TIFFCurrentDirOffset(t));
  if (pages.offsets.size() == 1) pages.stack = imageJImages(t, fileSize);
  return pages;
}

}  // namespace

// Whether every directory of the file, with the values its entries keep
// apart from it, lies inside the file, and the chain of directories ends
// as it should, with a link of 0: a file cut anywhere in them is not.
bool directoriesInside(int fd, std::uint64_t size) {
  unsigned char head[16] = {};
  if (readFully(fd, head, 8, 0) != 0) return false;
  const bool little = head[0] == 'I' && head[1] == 'I';
  const bool big = storedNumber(head + 2, 2, little) == 43;
  if (big && readFully(fd, head, 16, 0) != 0) return false;
  const int countBytes = big ? 8 : 2;
  const int linkBytes = big ? 8 : 4;
  const std::size_t entryBytes = big ? 20 : 12;
  // Bytes of one value of each TIFF type, from BYTE (1) to IFD8 (18).
  static constexpr int typeBytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
  std::uint64_t offset =
      big ? storedNumber(head + 8, 8, little) : storedNumber(head + 4, 4, little);
  std::unordered_set<std::uint64_t> seen;
  std::vector<unsigned char> entries;
  while (offset != 0) {
    unsigned char number[8] = {};
    if (!seen.insert(offset).second || offset >= size ||
        readFully(fd, number, static_cast<std::size_t>(countBytes), offset) != 0) {
      return false;
    }
    const std::uint64_t count = storedNumber(number, countBytes, little);
    if (count > size / entryBytes) return false;
    entries.resize(static_cast<std::size_t>(count) * entryBytes);
    const std::uint64_t first = offset + static_cast<std::uint64_t>(countBytes);
    if (readFully(fd, entries.data(), entries.size(), first) != 0 ||
        readFully(fd, number, static_cast<std::size_t>(linkBytes), first + entries.size()) != 0) {
      return false;
    }
    for (std::size_t e = 0; e < count; ++e) {
      const unsigned char* entry = entries.data() + e * entryBytes;
      const std::uint64_t type = storedNumber(entry + 2, 2, little);
      const std::uint64_t values = storedNumber(entry + 4, big ? 8 : 4, little);
      const std::uint64_t each = type < std::size(typeBytes) ? typeBytes[type] : 0;
      if (each == 0 || values > size / each) continue;  // unknown types are libtiff's to judge
      const std::uint64_t bytes = values * each;
      if (bytes <= static_cast<std::uint64_t>(linkBytes)) continue;  // kept in the entry
      const std::uint64_t at = storedNumber(entry + (big ? 12 : 8), linkBytes, little);
      if (at > size || bytes > size - at) return false;
    }
    offset = storedNumber(number, linkBytes, little);
  }
  return !seen.empty();
}

bool wholeTiff(const std::string& path) {
  try {
    double fileSize = 0;
    std::vector<std::uint64_t> offsets;
    Tiff tiff(openForReading(path, &fileSize, &offsets));
    TIFF* t = tiff.get();
    const auto size = static_cast<std::uint64_t>(fileSize);
    if (!directoriesInside(TIFFFileno(t), size)) return false;
    // Directory after directory, as libtiff reads them, each once.
    std::size_t read = 0;
    do {
      ++read;
      const std::uint32_t striles = TIFFIsTiled(t) ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
      if (striles == 0) return false;
      for (std::uint32_t s = 0; s < striles; ++s) {
        const std::uint64_t at = TIFFGetStrileOffset(t, s);
        const std::uint64_t bytes = TIFFGetStrileByteCount(t, s);
        if (bytes == 0 || at > size || bytes > size - at) return false;
      }
    } while (read < offsets.size() && TIFFReadDirectory(t) == 1);
    return read == std::max<std::size_t>(offsets.size(), 1);
  } catch (const UsageError&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

long tiffPages(const std::string& path) {
  double fileSize = 0;
  std::vector<std::uint64_t> offsets;
  Tiff tiff(openForReading(path, &fileSize, &offsets));
  return pagesOf(tiff.get(), fileSize, std::move(offsets)).count();
}

qz::ArrayPtr readTiff(const ImageSource& source) {
  const std::string& path = source.path;
  double fileSize = 0;
  std::vector<std::uint64_t> offsets;
  Tiff tiff(openForReading(path, &fileSize, &offsets, source.page));
  TIFF* t = tiff.get();
  const bool atPage = source.page > 0 && static_cast<std::size_t>(source.page) < offsets.size();
  // Opened at the page chosen, whose directory libtiff read as the first:
  // the pages are counted from the walk alone.
  TiffPages pages;
  if (atPage) {
    pages.offsets = std::move(offsets);
  } else {
    pages = pagesOf(t, fileSize, std::move(offsets));
  }
  const long count = pages.count();
  if (source.page < 0 && count > 1) {
    // The caller names the file (with the page asked for, if any) in front.
    refuseTiff(path, "the TIFF file has " + pages.counted() + ": choose one as " + path +
                         "[N], N from 0 to " + std::to_string(count - 1));
  }
  if (source.page >= count) {
    refuseTiff(path, "the TIFF file has " + pages.counted() +
                         ", counted from 0: there is no page " + std::to_string(source.page));
  }
  const bool stacked = pages.stack.images > 1;
  const TiffTags tags = readTiffTags(t, path, source);
  checkStriles(t, path, tags, fileSize);
  RowPlacer placer(tags.geometry, tags.orientation, tags.minIsWhite && tags.bits >= 8,
                   source.transposed);
  if (stacked && source.page > 0) {
    readImageJFrame(t, path, tags, static_cast<std::uint32_t>(source.page), fileSize, &placer);
  } else if (tags.kind == TiffKind::Rgba) {
    readRgba(t, path, tags, &placer);
  } else if (TIFFIsTiled(t)) {
    readTiles(t, path, tags, &placer);
  } else {
    readStrips(t, path, tags, &placer);
  }
  qz::ArrayPtr array = placer.finish();
  if (source.colours && tags.photometric == PHOTOMETRIC_PALETTE) {
    return tiffColours(t, path, tags, array.get());
  }
  return array;
}

namespace {

// Stored rows [first, first + count) that lie in memory as the file stores
// them, from whole strip `first / rowsPerStrip` on: the strips go out
// straight from there, in writes as large as the file takes them.
template <class Failed>
void writeStripsFrom(TIFF* t, TiffOutput* output, const unsigned char* rows, std::uint32_t first,
                     std::uint32_t count, std::uint32_t rowsPerStrip, std::size_t rowBytes,
                     const Failed& failed) {
  output->useBlock(rows, std::size_t{count} * rowBytes);
  for (std::uint32_t done = 0; done < count; done += rowsPerStrip) {
    const std::uint32_t stripRows = std::min(rowsPerStrip, count - done);
    const tmsize_t bytes = static_cast<tmsize_t>(stripRows * rowBytes);
    // Not const only for libtiff's signature: a raw strip is written as given.
    auto* strip = const_cast<unsigned char*>(rows + std::size_t{done} * rowBytes);
    if (TIFFWriteRawStrip(t, (first + done) / rowsPerStrip, strip, bytes) != bytes) {
      output->leaveBlock();
      failed();
    }
  }
  if (!output->leaveBlock()) failed();
}

// Every strip uncompressed: samples in the machine's own byte order are the
// strips' bytes as they stand, so they go out raw, with no copy through
// libtiff's encoder.
template <class Failed>
void writeRawStrips(TIFF* t, TiffOutput* output, const Geometry& g, const qzArray* array,
                    std::uint32_t rowsPerStrip, const Failed& failed) {
  const std::size_t rowBytes = g.rowBytes(g.channels);
  if (g.transposed && g.channels == 1) {
    // The array's bytes are the stored rows as they stand: the strips go
    // out straight from it, with no copy.
    writeStripsFrom(t, output, static_cast<const unsigned char*>(qzGetData(array)), 0, g.height,
                    rowsPerStrip, rowBytes, failed);
    return;
  }
  const std::vector<qzSize64> shape = storedShape(g);
  // Whole strips, at least half a block of rows when the strips are
  // shorter. The buffer holds two such halves: one is filled while the
  // other, filled before, is written, so the reordering and the copy into
  // the system's cache overlap, and memory stays one block.
  const std::uint32_t halfRows = std::max<std::uint32_t>(1, blockRowsFor(rowBytes, g.height) / 2);
  const std::uint32_t maxRows = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      std::uint64_t{std::max<std::uint32_t>(1, halfRows / rowsPerStrip)} * rowsPerStrip, g.height));
  std::vector<unsigned char> buffer(2 * std::size_t{maxRows} * rowBytes);
  output->useBlock(buffer);
  std::size_t half = 0;
  for (std::uint32_t first = 0; first < g.height; first += maxRows, half ^= 1) {
    const std::uint32_t rows = std::min(maxRows, g.height - first);
    unsigned char* block = buffer.data() + half * maxRows * rowBytes;
    const TiffOutput::Run previous = output->take();
    gatherStoredRows(array, g, shape, block, first, rows, [&] { output->writeRun(previous); });
    output->file().check();
    for (std::uint32_t done = 0; done < rows; done += rowsPerStrip) {
      const std::uint32_t stripRows = std::min(rowsPerStrip, rows - done);
      const tmsize_t bytes = static_cast<tmsize_t>(stripRows * rowBytes);
      if (TIFFWriteRawStrip(t, (first + done) / rowsPerStrip, block + done * rowBytes, bytes) !=
          bytes) {
        failed();
      }
    }
  }
  if (!output->leaveBlock()) failed();
}

// The codec and predictor --compress asks for, the strips, and BigTIFF
// when the file could pass classic TIFF's 4 GiB.
TiffLayout layoutFor(const Geometry& g, Compression compression) {
  const bool floating = g.classID == qzSINGLE_CLASS || g.classID == qzDOUBLE_CLASS;
  TiffLayout layout;
  switch (compression) {
    case Compression::none: layout.compression = COMPRESSION_NONE; break;
    case Compression::deflate: layout.compression = COMPRESSION_ADOBE_DEFLATE; break;
    case Compression::zstd: layout.compression = COMPRESSION_ZSTD; break;
    case Compression::lzw: layout.compression = COMPRESSION_LZW; break;
  }
  // Differences of neighbours compress better than samples: of the
  // integers themselves, and of the bytes of floating-point samples.
  layout.predictor = floating ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL;
  const std::size_t rowBytes = g.rowBytes(g.channels);
  const double imageBytes = static_cast<double>(rowBytes) * g.height;
  double strips = 1;
  double dataBytes = imageBytes;
  if (layout.compression != COMPRESSION_NONE) {
    layout.rowsPerStrip = static_cast<std::uint32_t>(
        std::clamp<std::size_t>(compressedStripBytes / rowBytes, 1, g.height));
    strips = std::ceil(static_cast<double>(g.height) / layout.rowsPerStrip);
    dataBytes = strips * worstStripBytes(layout.compression,
                                         static_cast<double>(rowBytes) * layout.rowsPerStrip);
  } else {
    // As libtiff sizes uncompressed strips: 8 KiB of rows, at least one row.
    const double rows = std::max(1.0, std::floor(8192.0 / static_cast<double>(rowBytes)));
    strips = std::ceil(g.height / rows);
  }
  // The strips, two table entries each, and room for the directory and its
  // tags.
  const double fileBytes = dataBytes + strips * 8 + 65536;
  layout.big = fileBytes >= classicTiffBytes;
  return layout;
}

}  // namespace

std::optional<Resolution> tiffResolution(const ImageSource& source) {
  try {
    double fileSize = 0;
    Tiff tiff(openForReading(source.path, &fileSize));
    TIFF* t = tiff.get();
    // An ImageJ stack's images all lie in its one directory.
    if (source.page > 0 && TIFFNumberOfDirectories(t) > 1 &&
        TIFFSetDirectory(t, static_cast<tdir_t>(source.page)) != 1) {
      return std::nullopt;
    }
    float x = 0;
    float y = 0;
    std::uint16_t unit = RESUNIT_INCH;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    if (TIFFGetField(t, TIFFTAG_XRESOLUTION, &x) != 1 ||
        TIFFGetField(t, TIFFTAG_YRESOLUTION, &y) != 1 || !(x > 0 && y > 0) || !std::isfinite(x) ||
        !std::isfinite(y)) {
      return std::nullopt;
    }
    TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orientation);
    Resolution resolution{x, y, Resolution::Unit::inch};
    if (unit == RESUNIT_NONE) resolution.unit = Resolution::Unit::none;
    if (unit == RESUNIT_CENTIMETER) resolution.unit = Resolution::Unit::centimetre;
    if (unit != RESUNIT_NONE && unit != RESUNIT_INCH && unit != RESUNIT_CENTIMETER) {
      return std::nullopt;
    }
    // Orientations 5 to 8 give the stored rows as the array's columns.
    if (orientation >= ORIENTATION_LEFTTOP) std::swap(resolution.x, resolution.y);
    return resolution;
  } catch (const FileError&) {
    return std::nullopt;
  }
}

bool writesBigTiff(const Geometry& geometry, Compression compression) {
  return layoutFor(geometry, compression).big;
}

namespace {

// Where each page's image data starts in a written file: a multiple of the
// system's page size.
constexpr std::uint64_t dataAlignment = 4096;

// A TIFF file written a page at a time: each page's tags and strips, then
// its directory; the file is closed and its failures seen at the end.
class TiffWriter {
 public:
  // pages: how many pages the file will hold, for the choice of BigTIFF,
  // made from the first page's size.
  TiffWriter(std::string path, const WriteOptions& options, long pages)
      : path_(std::move(path)), options_(options), pages_(pages), output_(path_) {}

  void page(const qzArray* array, const std::string& description) {
    const Geometry g = writableGeometry(path_, array, options_.transposed);
    TiffLayout layout = startPage(g, options_.compression, description);
    TIFF* t = tiff_.get();
    const auto failed = [&] { fail(); };
    if (layout.compression == COMPRESSION_NONE) {
      writeRawStrips(t, &output_, g, array, layout.rowsPerStrip, failed);
    } else {
      writeCompressedStrips(t, path_, &output_, g, array, layout, failed);
    }
    if (pages_ > 1 && (!output_.flush() || TIFFWriteDirectory(t) != 1)) failed();
    ++written_;
  }

  // The one page of g (stored rows as they stand, one sample a pixel),
  // uncompressed, to be written in bands of whole strips: its rows per
  // strip.
  std::uint32_t startBands(const Geometry& g) {
    bandRowBytes_ = g.rowBytes(1);
    bandRowsPerStrip_ = startPage(g, Compression::none, std::string()).rowsPerStrip;
    return bandRowsPerStrip_;
  }
  void band(const unsigned char* rows, std::uint32_t first, std::uint32_t count) {
    writeStripsFrom(tiff_.get(), &output_, rows, first, count, bandRowsPerStrip_, bandRowBytes_,
                    [&] { fail(); });
  }

  void finish() {
    const auto failed = [&] { fail(); };
    if (!output_.flush() || (pages_ <= 1 && !TIFFFlush(tiff_.get()))) failed();
    // Whatever libtiff still writes as it closes is in the file before the
    // file is closed and its failures seen.
    tiff_.close();
    if (!output_.flush()) failed();
    output_.file().close();
  }

 private:
  [[noreturn]] void fail() {
    output_.file().check();
    refuseTiffOutput(path_, tiffReason("the TIFF image is incomplete"));
  }

  // Opens the file at its first page and sets the page's tags: the layout
  // its strips take.
  TiffLayout startPage(const Geometry& g, Compression compression, const std::string& description) {
    TiffLayout layout = layoutFor(g, compression);
    if (layout.compression != COMPRESSION_NONE && TIFFIsCODECConfigured(layout.compression) != 1) {
      writeError(path_, std::string("this build's libtiff has no ") + compressionWord(compression) +
                            " codec");
    }
    if (tiff_.get() == nullptr) open(g, layout);
    TIFF* t = tiff_.get();
    setResolution(t, options_.resolution);
    if (!description.empty()) TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
    setImageTags(t, g, g.height, layout);
    if (pages_ > 1) {
      TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      TIFFSetField(t, TIFFTAG_PAGENUMBER,
                   static_cast<std::uint16_t>(std::min<long>(written_, 65535)),
                   static_cast<std::uint16_t>(std::min<long>(pages_, 65535)));
    }
    if (layout.compression == COMPRESSION_NONE) {
      layout.rowsPerStrip = std::min(TIFFDefaultStripSize(t, 0), g.height);
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip);
    }
    if (!output_.padTo(dataAlignment)) fail();
    return layout;
  }

  void open(const Geometry& g, const TiffLayout& layout) {
    // Every page of a stack is taken to be as large as its first.
    bool big = layout.big;
    if (pages_ > 1) {
      Geometry all = g;
      const double height = static_cast<double>(g.height) * static_cast<double>(pages_);
      all.height = static_cast<std::uint32_t>(std::min<double>(height, 4294967295.0));
      big = big || height > 4294967295.0 || layoutFor(all, options_.compression).big;
    }
    useHandlers();
    tiff_.reset(TIFFClientOpen(path_.c_str(), big ? "w8m" : "wm", &output_, TiffOutput::read,
                               TiffOutput::write, TiffOutput::seek, TiffOutput::close,
                               TiffOutput::size, TiffOutput::map, TiffOutput::unmap));
    if (tiff_.get() == nullptr) {
      refuseTiffOutput(path_, tiffReason("the TIFF image cannot be created"));
    }
  }

  std::string path_;
  WriteOptions options_;
  long pages_;
  long written_ = 0;
  TiffOutput output_;
  Tiff tiff_{nullptr};
  std::uint32_t bandRowsPerStrip_ = 1;
  std::size_t bandRowBytes_ = 0;
};

class TiffBandFile : public TiffBandWriter {
 public:
  TiffBandFile(const std::string& path, const Geometry& g, const WriteOptions& options)
      : path_(path),
        height_(g.height),
        writer_(path, options, 1),
        stripRows_(writer_.startBands(g)) {}
  std::uint32_t stripRows() const override { return stripRows_; }
  // Bands in order, of whole strips, and every row before the file is
  // finished: a strip left out would be one of no bytes in a file that
  // reads as whole.
  void rows(const void* samples, std::uint32_t first, std::uint32_t count) override {
    if (first != written_ || count > height_ - first ||
        (count % stripRows_ != 0 && first + count != height_)) {
      writeError(path_, "the TIFF image is incomplete: its rows came out of order");
    }
    writer_.band(static_cast<const unsigned char*>(samples), first, count);
    written_ += count;
  }
  void finish() override {
    if (written_ != height_) writeError(path_, "the TIFF image is incomplete");
    writer_.finish();
  }

 private:
  std::string path_;
  std::uint32_t height_;
  TiffWriter writer_;
  std::uint32_t stripRows_;
  std::uint32_t written_ = 0;
};

class TiffPageWriter : public PageWriter {
 public:
  TiffPageWriter(const std::string& path, const WriteOptions& options, long pages,
                 std::string description)
      : writer_(path, options, pages), description_(std::move(description)) {}
  void add(const qzArray* page) override {
    writer_.page(page, first_ ? description_ : std::string());
    first_ = false;
  }
  void finish() override { writer_.finish(); }

 private:
  TiffWriter writer_;
  std::string description_;
  bool first_ = true;
};

}  // namespace

void writeTiff(const std::string& path, const qzArray* array, const WriteOptions& options) {
  TiffWriter writer(path, options, 1);
  writer.page(array, std::string());
  writer.finish();
}

std::unique_ptr<PageWriter> writeTiffPages(const std::string& path, const WriteOptions& options,
                                           long pages, const std::string& description) {
  return std::make_unique<TiffPageWriter>(path, options, pages, description);
}

std::unique_ptr<TiffBandWriter> writeTiffBands(const std::string& path, qzClassID classID,
                                               std::uint32_t height, std::uint32_t width,
                                               const WriteOptions& options) {
  Geometry g;
  g.height = height;
  g.width = width;
  g.channels = 1;
  g.classID = classID;
  g.transposed = true;
  return std::make_unique<TiffBandFile>(path, g, options);
}

namespace {

// The runs of strips of one file, found when it is opened, and the file
// kept open to read them.
class FileBands : public TiffBands {
 public:
  explicit FileBands(std::string path) : path_(std::move(path)) {}

  // Whether the file is one whose bands are read so; a FileError when it
  // cannot be read at all.
  bool open() {
    double fileSize = 0;
    std::vector<std::uint64_t> offsets;
    tiff_.reset(openForReading(path_, &fileSize, &offsets));
    TIFF* t = tiff_.get();
    if (pagesOf(t, fileSize, std::move(offsets)).count() != 1 || TIFFIsTiled(t) != 0) return false;
    ImageSource source;
    source.path = path_;
    const TiffTags tags = readTiffTags(t, path_, source);
    const Geometry& g = tags.geometry;
    if (tags.kind != TiffKind::Samples || g.channels != 1 ||
        tags.orientation != ORIENTATION_TOPLEFT || tags.minIsWhite || tags.bits < 8) {
      return false;
    }
    checkStriles(t, path_, tags, fileSize);
    std::uint32_t rowsPerStrip = g.height;
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    rowsPerStrip = std::clamp<std::uint32_t>(rowsPerStrip, 1, g.height);
    rowBytes_ = g.rowBytes(1);
    if (static_cast<std::size_t>(TIFFScanlineSize64(t)) != rowBytes_ ||
        TIFFNumberOfStrips(t) != (g.height - 1) / rowsPerStrip + 1) {
      return false;
    }
    const RawStrips raw(t, tags, rowsPerStrip, rowBytes_);
    for (std::uint32_t row = 0; row < g.height;) {
      std::uint32_t taken = 0;
      const std::uint64_t at = raw.run(row / rowsPerStrip, g.height - row, &taken);
      if (taken == 0) return false;
      runs_.push_back({row, taken, at});
      row += taken;
    }
    fd_ = TIFFFileno(t);
    classID_ = g.classID;
    height_ = g.height;
    width_ = g.width;
    return true;
  }

  qzClassID classID() const override { return classID_; }
  std::uint32_t height() const override { return height_; }
  std::uint32_t width() const override { return width_; }

  int read(std::uint32_t first, std::uint32_t count, void* to) const noexcept override {
    auto* rows = static_cast<unsigned char*>(to);
    for (const Run& run : runs_) {
      const std::uint32_t from = std::max(first, run.first);
      const std::uint32_t end = std::min(first + count, run.first + run.rows);
      if (from >= end) continue;
      const int failure = readFully(fd_, rows + std::size_t{from - first} * rowBytes_,
                                    std::size_t{end - from} * rowBytes_,
                                    run.at + std::uint64_t{from - run.first} * rowBytes_);
      if (failure != 0) return failure;
    }
    return 0;
  }
  void refuse(int failure) const override {
    RawStrips::refuseFailed(path_, failure);
    refuseTiff(path_, "cannot read the TIFF image");
  }

 private:
  struct Run {
    std::uint32_t first;  // stored row
    std::uint32_t rows;
    std::uint64_t at;  // in the file
  };
  std::string path_;
  Tiff tiff_{nullptr};
  std::vector<Run> runs_;
  int fd_ = -1;
  std::size_t rowBytes_ = 0;
  qzClassID classID_ = qzUNKNOWN_CLASS;
  std::uint32_t height_ = 0;
  std::uint32_t width_ = 0;
};

}  // namespace

std::unique_ptr<TiffBands> tiffBands(const std::string& path) {
  try {
    auto bands = std::make_unique<FileBands>(path);
    if (bands->open()) return bands;
  } catch (const FileError&) {
  } catch (const std::bad_alloc&) {
  }
  return nullptr;
}

std::string imageJDescription(const std::string& path) {
  try {
    double fileSize = 0;
    Tiff tiff(openForReading(path, &fileSize));
    const char* description = nullptr;
    if (TIFFGetField(tiff.get(), TIFFTAG_IMAGEDESCRIPTION, &description) != 1 ||
        description == nullptr || std::strncmp(description, "ImageJ=", 7) != 0) {
      return std::string();
    }
    return description;
  } catch (const FileError&) {
    return std::string();
  }
}

}  // namespace qzrun
