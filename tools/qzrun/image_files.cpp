// Image files as arrays: PNG through libpng, TIFF through libtiff. An image
// of H rows and W columns becomes an H x W array (H x W x 3 for RGB, planes
// R, G, B) in the host's column-major storage, so the file's row-major
// pixels are transposed on the way in and out.
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "image.h"
#include "usage_error.h"

namespace qzrun {

namespace {

// An image as the file holds it: rows of interleaved samples.
struct Pixels {
  // The sides are 32-bit, as both libraries give them; code that multiplies them widens to size_t
  // or double first, because a product such as 70000 x 70000 is beyond 32 bits.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;  // 1 grayscale, 3 RGB
  // Decides the bytes per sample, so it must be set before sampleSize is asked and before bytes is
  // sized.
  qzClassID classID = qzUNKNOWN_CLASS;
  // Rows follow each other without padding. The PNG functions hand libpng pointers into this
  // buffer, so it must not be resized once those row pointers are made.
  std::vector<unsigned char> bytes;  // height x width x channels samples, row-major
};

// The text from the last dot on, in lower case: "Scan.TIF" gives ".tif". A path without a dot
// gives "".
std::string lowerExtension(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  std::string extension = dot == std::string::npos ? "" : path.substr(dot);
  // tolower is undefined for negative values other than EOF, so each char goes through unsigned
  // char; a byte above 127 in a file name would otherwise be negative where char is signed.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

// Decides by name alone, without opening the file. readImage and writeImage treat every other name
// as PNG.
bool isTiff(const std::string& path) {
  const std::string extension = lowerExtension(path);
  return extension == ".tif" || extension == ".tiff";
}

std::size_t sampleSize(qzClassID classID) { return qz::elementSize(classID); }

// A double, so that width x height x samples can be computed in floating point and compared before
// it could overflow an integer.
constexpr double maxImageBytes = 4294967296.0;

// Copies row-major interleaved samples into a column-major array, or back.
qz::ArrayPtr toArray(const Pixels& pixels) {
  // Two dimensions for grayscale, a third one for RGB. The array has the class of the samples, so
  // the values are copied byte for byte and never converted.
  std::vector<qzSize64> dims = {pixels.height, pixels.width};
  if (pixels.channels == 3) dims.push_back(3);
  qz::ArrayPtr array = qz::makeArray(pixels.classID, dims);
  const std::size_t size = sampleSize(pixels.classID);
  auto* out = static_cast<unsigned char*>(qzGetData(array.get()));
  const std::size_t h = pixels.height;
  const std::size_t w = pixels.width;
  const std::size_t channels = pixels.channels;
  for (std::size_t r = 0; r < h; ++r) {
    for (std::size_t c = 0; c < w; ++c) {
      for (std::size_t p = 0; p < channels; ++p) {
        // Sample p of pixel (r, c) moves from row-major, interleaved order to column-major planes.
        // With h = 2, w = 3 and 3 channels, the blue sample (p = 2) of r = 1, c = 0 is source
        // sample (1*3 + 0)*3 + 2 = 11 and goes to element (2*3 + 0)*2 + 1 = 13. fromArray uses the
        // same two formulas the other way round, so a change to one must be made in both.
        std::memcpy(out + ((p * w + c) * h + r) * size,
                    pixels.bytes.data() + ((r * w + c) * channels + p) * size, size);
      }
    }
  }
  return array;
}

// Class name and size for error messages: sides 480, 640 and 3 follow the class name as
// "480x640x3".
std::string describe(const qzArray* array) {
  std::string text = qzGetClassName(array);
  text += " ";
  const std::vector<qzSize64> dims = qz::dimsOf(array);
  for (std::size_t i = 0; i < dims.size(); ++i) {
    text += (i == 0 ? "" : "x") + std::to_string(dims[i]);
  }
  return text;
}

// Checks the array, then copies it into row-major samples for a writer. Both writers call this
// before they open the output, so a refused array leaves an existing file at that path as it was.
// floatAllowed is true for TIFF and false for PNG, which has no floating-point samples.
Pixels fromArray(const std::string& path, const qzArray* array, bool floatAllowed) {
  const qzClassID classID = qzGetClassID(array);
  const std::vector<qzSize64> dims = qz::dimsOf(array);
  // A third dimension must be exactly 3; H x W x 2 and H x W x 4 are refused here.
  const bool shapeOk = dims.size() == 2 || (dims.size() == 3 && dims[2] == 3);
  const bool classOk = classID == qzUINT8_CLASS || classID == qzUINT16_CLASS ||
                       (floatAllowed && (classID == qzSINGLE_CLASS || classID == qzDOUBLE_CLASS));
  if (!shapeOk || !classOk || qzIsComplex(array)) {
    usageError("'" + path + "': cannot write " + (qzIsComplex(array) ? "complex " : "") +
               describe(array) + " as an image: " +
               (floatAllowed ? "a TIFF image takes uint8, uint16, single or double"
                             : "a PNG image takes uint8 or uint16") +
               " data of H x W or H x W x 3");
  }
  // Checked on the full-width dimensions, before the casts to 32 bits below could cut a large side
  // down to a wrong small one. An empty side is refused too, so the copy below has at least one
  // pixel.
  const qzSize64 limit = std::numeric_limits<std::int32_t>::max();
  if (dims[0] == 0 || dims[1] == 0 || dims[0] > limit || dims[1] > limit) {
    usageError("'" + path + "': cannot write an image of " + describe(array) +
               ": each side must be 1 to 2147483647 pixels");
  }
  Pixels pixels;
  pixels.height = static_cast<std::uint32_t>(dims[0]);
  pixels.width = static_cast<std::uint32_t>(dims[1]);
  pixels.channels = dims.size() == 3 ? 3 : 1;
  pixels.classID = classID;
  const std::size_t size = sampleSize(classID);
  const std::size_t h = pixels.height;
  const std::size_t w = pixels.width;
  const std::size_t channels = pixels.channels;
  // Sized once for the whole image: 480 x 640 RGB in uint16 takes 480*640*3*2 = 1843200 bytes.
  pixels.bytes.resize(h * w * channels * size);
  const auto* in = static_cast<const unsigned char*>(qzGetData(array));
  for (std::size_t r = 0; r < h; ++r) {
    for (std::size_t c = 0; c < w; ++c) {
      for (std::size_t p = 0; p < channels; ++p) {
        // The reverse of the copy in toArray: the planar, column-major element is the source and
        // the interleaved sample the target.
        std::memcpy(pixels.bytes.data() + ((r * w + c) * channels + p) * size,
                    in + ((p * w + c) * h + r) * size, size);
      }
    }
  }
  return pixels;
}

// A FILE* closed on every path.
class File {
 public:
  File(const std::string& path, const char* mode) : file_(std::fopen(path.c_str(), mode)) {
    if (file_ == nullptr) {
      // errno is still the one fopen set, as the failed call is the last thing done before it.
      usageError("'" + path + "': cannot open: " + std::strerror(errno));
    }
  }
  ~File() {
    // Null after close(), which has then already closed the file.
    if (file_ != nullptr) std::fclose(file_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  std::FILE* get() const { return file_; }
  // Closes now, so that a failed final write is seen.
  bool close() {
    // fclose writes out what stdio still buffers, so a full disk may show up here and nowhere
    // earlier. The pointer is cleared even on failure, because the stream is gone either way and a
    // second fclose by the destructor would be undefined.
    const bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    return ok;
  }

 private:
  std::FILE* file_;
};

// ---- PNG -------------------------------------------------------------------
// libpng reports errors by longjmp. Each function below sets its jump point
// first and creates no object with a destructor after it; everything that
// must survive a jump lives in its caller.

struct PngError {
  // readPngFile and writePngFile set the jump point and pngError jumps to it. The object belongs
  // to their caller, so it outlives both the jump and the libpng structs.
  std::jmp_buf jump;
  // A plain array, so filling it allocates nothing, and a pointer to it can be returned after the
  // libpng structs are destroyed.
  char message[256] = "";
};

void pngError(png_structp png, png_const_charp message) {
  // The pointer given to png_create_read_struct or png_create_write_struct comes back here.
  auto* error = static_cast<PngError*>(png_get_error_ptr(png));
  // Copied before the jump, since the text may lie in a stack frame that the jump discards. A
  // longer message is cut to 255 characters.
  std::snprintf(error->message, sizeof error->message, "%s", message);
  // libpng requires that its error function does not return; control continues at the setjmp of
  // the function that was running.
  std::longjmp(error->jump, 1);
}

// Installed so that warnings are dropped; libpng's default handler would print them to stderr.
void pngWarning(png_structp /*png*/, png_const_charp /*message*/) {}

// Returns null on success, otherwise what went wrong.
const char* readPngFile(std::FILE* file, Pixels* pixels, std::vector<png_bytep>* rows,
                        PngError* error) {
  // The error object and both callbacks are registered at creation, so libpng's errors come to
  // pngError from the start.
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, error, pngError, pngWarning);
  if (png == nullptr) return "out of memory";
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return "out of memory";
  }
  // Reached a second time, with a non-zero value, when pngError jumps. png and info are not
  // assigned between this point and a possible jump, so both still have their values and can be
  // destroyed here.
  if (setjmp(error->jump)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return error->message;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int depth = png_get_bit_depth(png, info);
  const int colour = png_get_color_type(png, info);
  // The first refusal that applies wins, and all are decided before any pixel memory is reserved.
  // The size test counts 6 bytes per pixel whatever the image holds, so the pixel count decides:
  // 26000 x 26000 gives 4056000000 and passes, 27000 x 27000 gives 4374000000 and is refused.
  const char* unsupported = nullptr;
  if (colour == PNG_COLOR_TYPE_PALETTE) {
    unsupported = "palette images are not supported";
  } else if ((colour & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS)) {
    unsupported = "images with alpha are not supported";
  } else if (depth != 8 && depth != 16) {
    unsupported = "only 8- and 16-bit images are supported";
  } else if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) {
    unsupported = "interlaced images are not supported";
  } else if (static_cast<double>(width) * height * 3 * 2 > maxImageBytes) {
    // A corrupt header can claim any size; refuse what no real image here needs.
    unsupported = "images over 4 GiB are not supported";
  }
  if (unsupported != nullptr) {
    png_destroy_read_struct(&png, &info, nullptr);
    return unsupported;
  }
  pixels->width = width;
  pixels->height = height;
  // Palette and alpha types were refused above, so what is not RGB is grayscale.
  pixels->channels = colour == PNG_COLOR_TYPE_RGB ? 3 : 1;
  pixels->classID = depth == 16 ? qzUINT16_CLASS : qzUINT8_CLASS;
  // PNG stores 16-bit samples big-endian; the host's are native.
  if (depth == 16) png_set_swap(png);
  // Must equal the row size libpng writes, because each row pointer below gives it just this much
  // room. It does, as the depth is 8 or 16 and no transformation changes the number of samples.
  const std::size_t rowBytes =
      static_cast<std::size_t>(width) * pixels->channels * (depth == 16 ? 2 : 1);
  // The vectors are the caller's: a jump out of libpng runs no destructors, so a local vector
  // would not be released properly. The resize comes before the row pointers are taken, because it
  // may move the storage.
  pixels->bytes.resize(rowBytes * height);
  rows->resize(height);
  for (png_uint_32 r = 0; r < height; ++r) (*rows)[r] = pixels->bytes.data() + r * rowBytes;
  png_read_image(png, rows->data());
  // Reads on to the end chunk, so damage after the pixel data is reported as well.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return nullptr;
}

const char* writePngFile(std::FILE* file, Pixels* pixels, std::vector<png_bytep>* rows,
                         PngError* error) {
  // Mirrors readPngFile: the same error object, the same jump point after both structs exist, and
  // buffers owned by the caller.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, error, pngError, pngWarning);
  if (png == nullptr) return "out of memory";
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return "out of memory";
  }
  // An error while writing comes back here; the half-written file stays on disk and the caller
  // reports the message.
  if (setjmp(error->jump)) {
    png_destroy_write_struct(&png, &info);
    return error->message;
  }
  // fromArray was called without floatAllowed, so the class is uint8 or uint16 and two depths are
  // enough.
  const int depth = pixels->classID == qzUINT16_CLASS ? 16 : 8;
  png_init_io(png, file);
  png_set_IHDR(png, info, pixels->width, pixels->height, depth,
               pixels->channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Has to follow png_write_info: the swap applies to the rows passed after it, from native order
  // to PNG's big-endian order.
  if (depth == 16) png_set_swap(png);
  const std::size_t rowBytes =
      static_cast<std::size_t>(pixels->width) * pixels->channels * (depth == 16 ? 2 : 1);
  rows->resize(pixels->height);
  for (std::uint32_t r = 0; r < pixels->height; ++r) {
    (*rows)[r] = pixels->bytes.data() + r * rowBytes;
  }
  png_write_image(png, rows->data());
  // Writes the closing chunk, without which the file would be incomplete.
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return nullptr;
}

qz::ArrayPtr readPng(const std::string& path) {
  File file(path, "rb");
  unsigned char signature[8] = {};
  // Tested before libpng sees the file, so a file of another kind, or one shorter than 8 bytes,
  // gets a plain message rather than a libpng error.
  if (std::fread(signature, 1, 8, file.get()) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
    usageError("'" + path + "': not a PNG file");
  }
  // libpng has not been told that the signature was consumed, so it expects to read it again from
  // the start.
  std::rewind(file.get());
  // These three live here and not in readPngFile, so they survive a jump and are destroyed
  // normally when usageError leaves this function.
  Pixels pixels;
  std::vector<png_bytep> rows;
  PngError error;
  if (const char* why = readPngFile(file.get(), &pixels, &rows, &error)) {
    usageError("'" + path + "': cannot read the PNG image: " + why);
  }
  return toArray(pixels);
}

void writePng(const std::string& path, const qzArray* array) {
  // Before the File below, whose "wb" mode empties an existing file as soon as it is opened.
  Pixels pixels = fromArray(path, array, false);
  File file(path, "wb");
  std::vector<png_bytep> rows;
  PngError error;
  if (const char* why = writePngFile(file.get(), &pixels, &rows, &error)) {
    usageError("'" + path + "': cannot write the PNG image: " + why);
  }
  // The explicit close catches a failure to write the last buffered bytes; the destructor would
  // ignore it.
  if (!file.close()) usageError("'" + path + "': cannot write: " + std::strerror(errno));
}

// ---- TIFF ------------------------------------------------------------------
// libtiff reports errors through a handler and a return value; the handler
// keeps the last message so the usage error can say what went wrong.

std::string& tiffMessage() {
  // One string for the whole process, as libtiff's error handlers are process-wide too. It holds
  // the last error since a Tiff was opened.
  static std::string message;
  return message;
}

// Declared printf-like so the compiler accepts libtiff's format as one.
__attribute__((format(printf, 2, 0))) void tiffError(const char* /*module*/, const char* format,
                                                     va_list args) {
  // A longer message is cut to 511 characters.
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  tiffMessage() = text;
}

// Drops warnings, such as those for unknown tags, which libtiff would otherwise print to stderr.
void tiffQuiet(const char* /*module*/, const char* /*format*/, va_list /*args*/) {}

class Tiff {
 public:
  Tiff(const std::string& path, const char* mode) {
    TIFFSetErrorHandler(tiffError);
    TIFFSetWarningHandler(tiffQuiet);
    // Cleared so that a message left by an earlier file is not reported for this one. It may still
    // be empty after a failure, so the users that need a text then supply their own.
    tiffMessage().clear();
    tiff_ = TIFFOpen(path.c_str(), mode);
    if (tiff_ == nullptr) {
      usageError("'" + path + "': cannot open the TIFF image" +
                 (tiffMessage().empty() ? "" : ": " + tiffMessage()));
    }
  }
  ~Tiff() {
    // tiff_ is null when the open failed. TIFFClose returns nothing, so a writer has to flush and
    // check before this runs.
    if (tiff_ != nullptr) TIFFClose(tiff_);
  }
  Tiff(const Tiff&) = delete;
  Tiff& operator=(const Tiff&) = delete;
  TIFF* get() const { return tiff_; }

 private:
  TIFF* tiff_ = nullptr;
};

qz::ArrayPtr readTiff(const std::string& path) {
  Tiff tiff(path, "r");
  TIFF* t = tiff.get();
  // The starting values matter: TIFFGetField leaves a variable alone when its tag is absent. A
  // file with no photometric tag thus counts as PHOTOMETRIC_MINISBLACK, accepted with one sample
  // and refused with three.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bits = 0;
  std::uint16_t samples = 1;
  std::uint16_t format = SAMPLEFORMAT_UINT;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
  // The Defaulted form fills in the TIFF default for an absent tag. Bits per sample is then 1,
  // which the class selection below refuses as "1-bit unsigned".
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
  // Relies on usageError not returning: the code after each refuse call assumes the case is
  // excluded.
  const auto refuse = [&](const std::string& what) {
    usageError("'" + path + "': " + what + " TIFF images are not supported");
  };
  // Tiled files cannot be read by scanline, which is how both branches below read.
  if (TIFFIsTiled(t)) refuse("tiled");
  if (samples != 1 && samples != 3) refuse(std::to_string(samples) + "-sample");
  if (samples == 3 && photometric != PHOTOMETRIC_RGB) refuse("3-sample non-RGB");
  // Other one-sample kinds hold palette indices or inverted values, which would look like a wrong
  // grayscale picture if copied as they are.
  if (samples == 1 && photometric != PHOTOMETRIC_MINISBLACK) {
    refuse(photometric == PHOTOMETRIC_PALETTE ? "palette" : "inverted or non-grayscale");
  }
  Pixels pixels;
  // Format and bit depth together choose the class, so a 32-bit integer image is not taken for
  // single.
  if (format == SAMPLEFORMAT_UINT && bits == 8) {
    pixels.classID = qzUINT8_CLASS;
  } else if (format == SAMPLEFORMAT_UINT && bits == 16) {
    pixels.classID = qzUINT16_CLASS;
  } else if (format == SAMPLEFORMAT_IEEEFP && bits == 32) {
    pixels.classID = qzSINGLE_CLASS;
  } else if (format == SAMPLEFORMAT_IEEEFP && bits == 64) {
    pixels.classID = qzDOUBLE_CLASS;
  } else {
    const char* kind = format == SAMPLEFORMAT_IEEEFP ? "floating-point"
                       : format == SAMPLEFORMAT_INT  ? "signed"
                                                     : "unsigned";
    refuse(std::to_string(bits) + "-bit " + kind);
  }
  // Needs the class chosen above. The size test that follows uses doubles and comes before the
  // resize, so a huge claimed size is refused rather than allocated.
  const std::size_t size = sampleSize(pixels.classID);
  // A corrupt header can claim any size; refuse what no real image here needs.
  if (static_cast<double>(width) * height * samples * size > maxImageBytes) {
    refuse(std::to_string(width) + " x " + std::to_string(height) + " (over 4 GiB)");
  }
  pixels.width = width;
  pixels.height = height;
  pixels.channels = samples;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * samples * size;
  pixels.bytes.resize(rowBytes * height);
  // With one sample per pixel the two planar layouts are the same, so such a file takes this
  // simpler path whatever its tag says.
  if (planar == PLANARCONFIG_CONTIG || samples == 1) {
    // TIFFReadScanline fills a whole scanline of libtiff's own size. Were that larger than
    // rowBytes, the last row would be written past the end of the buffer.
    if (static_cast<std::size_t>(TIFFScanlineSize64(t)) != rowBytes) {
      refuse("oddly laid out");
    }
    for (std::uint32_t r = 0; r < height; ++r) {
      if (TIFFReadScanline(t, pixels.bytes.data() + r * rowBytes, r, 0) < 0) {
        usageError("'" + path + "': cannot read the TIFF image: " +
                   (tiffMessage().empty() ? "corrupt or truncated" : tiffMessage()));
      }
    }
  } else {
    // One plane per sample: read each and interleave.
    const std::size_t planeRow = static_cast<std::size_t>(width) * size;
    // libtiff writes TIFFScanlineSize64 bytes into it and the loop below reads planeRow bytes from
    // it, so it has room for the larger of the two.
    std::vector<unsigned char> line(std::max<std::size_t>(planeRow, TIFFScanlineSize64(t)));
    // Plane by plane with rows ascending, because libtiff decodes compressed data in order within
    // a strip and cannot jump about freely.
    for (std::uint16_t s = 0; s < samples; ++s) {
      for (std::uint32_t r = 0; r < height; ++r) {
        if (TIFFReadScanline(t, line.data(), r, s) < 0) {
          usageError("'" + path + "': cannot read the TIFF image: " +
                     (tiffMessage().empty() ? "corrupt or truncated" : tiffMessage()));
        }
        // Sample s of column c goes to its place in the interleaved row. For 16-bit RGB, s = 1 and
        // c = 2 copies 2 bytes from offset 4 of the line to offset (2*3 + 1)*2 = 14 of the row.
        for (std::uint32_t c = 0; c < width; ++c) {
          std::memcpy(pixels.bytes.data() + r * rowBytes + (c * samples + s) * size,
                      line.data() + c * size, size);
        }
      }
    }
  }
  return toArray(pixels);
}

void writeTiff(const std::string& path, const qzArray* array) {
  // Done before the file is opened, as "w" empties an existing file.
  Pixels pixels = fromArray(path, array, true);
  const bool floating = pixels.classID == qzSINGLE_CLASS || pixels.classID == qzDOUBLE_CLASS;
  const std::size_t size = sampleSize(pixels.classID);
  Tiff tiff(path, "w");
  TIFF* t = tiff.get();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, pixels.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, pixels.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(pixels.channels));
  // 8, 16, 32 or 64 bits, from 1, 2, 4 or 8 bytes per sample; with the sample format below,
  // readTiff gets the same class back.
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(size * 8));
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, floating ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
               pixels.channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // Comes after the other tags because libtiff works out the default strip size from the length of
  // a scanline, which depends on width, samples and bits.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  const std::size_t rowBytes = static_cast<std::size_t>(pixels.width) * pixels.channels * size;
  for (std::uint32_t r = 0; r < pixels.height; ++r) {
    // Rows go in ascending order straight from the interleaved buffer, whose layout matches
    // PLANARCONFIG_CONTIG.
    if (TIFFWriteScanline(t, pixels.bytes.data() + r * rowBytes, r, 0) < 0) {
      usageError("'" + path + "': cannot write the TIFF image: " + tiffMessage());
    }
  }
  // Forces the remaining data out while a failure can still be reported; the close in the
  // destructor could not tell.
  if (!TIFFFlush(t)) usageError("'" + path + "': cannot write the TIFF image: " + tiffMessage());
}

}  // namespace

bool imagesSupported() { return true; }

qz::ArrayPtr readImage(const std::string& path) {
  // A file that is not PNG but lacks a TIFF extension is refused by the signature check in
  // readPng.
  return isTiff(path) ? readTiff(path) : readPng(path);
}

void writeImage(const std::string& path, const qzArray* array) {
  if (isTiff(path)) {
    writeTiff(path, array);
  } else {
    writePng(path, array);
  }
}

}  // namespace qzrun
