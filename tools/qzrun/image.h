// Image files (PNG, TIFF) as input arguments and results. A build without
// image support links image_none.cpp, whose readers and writers refuse
// every image.
#ifndef QZRUN_IMAGE_H
#define QZRUN_IMAGE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qzembed/embedding.h"
#include "write_options.h"

namespace qzrun {

// True when this build reads and writes images.
bool imagesSupported();

// What an image argument names: a file and perhaps one page of it (a TIFF
// page, a frame of an animated PNG).
struct ImageSource {
  std::string path;
  long page = -1;        // -1: the file as a whole, which must then have one page
  bool colours = false;  // a palette image's colours instead of its indices
  // The array is the picture's transpose, W x H (W x H x C, the planes
  // kept), for a module that works element by element: the file's rows are
  // then the array's columns as they stand, and nothing is reordered.
  bool transposed = false;
};
// "scan.tif[2]" (or .tiff, .png) is page 2, counted from 0; any other
// argument is the path itself. A selector that is not a page number, or on
// an image format without pages, is a FileError. Parsed in every build, so
// that a build without images refuses such an argument as an image, not as
// a malformed literal.
ImageSource imageSourceOf(const std::string& argument);

// The array an image argument names, the picture as it is displayed: H x W
// (grayscale, or a palette image's indices), H x W x 2 (grayscale and
// alpha), H x W x 3 (RGB, planes R, G, B) or H x W x 4 (RGB and alpha).
// With colours, a palette image gives its colours, H x W x 3.
qz::ArrayPtr readImage(const std::string& argument, bool colours = false);
// The pages a page selector may choose in the image file at path: a TIFF
// file's pages (an ImageJ stack's images), an animated PNG's frames, 1 for
// any other image. A FileError when the file cannot be read as an image.
long imagePages(const std::string& path);
// The pixel size the image (the page) that source names states, if it
// states one; nothing for a file that cannot be read.
std::optional<Resolution> imageResolution(const ImageSource& source);
// Writes the array to path, in place, in the image format its extension
// names.
void writeImage(const std::string& path, const qzArray* array, const WriteOptions& options = {});

// A multi-page TIFF file written a page at a time, so that a stack passes
// through memory a page at a time. add() writes the next page; finish()
// completes the file, and only a finished file is whole. Each throws a
// FileError when the file cannot be written.
class PageWriter {
 public:
  virtual ~PageWriter() = default;
  virtual void add(const qzArray* page) = 0;
  virtual void finish() = 0;
};
// A writer of pages pages into path, in place; description, when not empty,
// is the first page's ImageDescription.
std::unique_ptr<PageWriter> writeTiffPages(const std::string& path, const WriteOptions& options,
                                           long pages, const std::string& description);
// A TIFF image whose rows are read a band at a time straight from the file,
// for a call streamed from its files to its output (streamed_call.h): one
// page of uncompressed grayscale strips whose bytes are the samples as they
// stand (whole-byte samples in the machine's byte order, min-is-black, the
// stored rows the picture's, top left first). Rows of the file are columns
// of the picture's transpose, so a band of rows is a run of its elements.
class TiffBands {
 public:
  virtual ~TiffBands() = default;
  virtual qzClassID classID() const = 0;
  virtual std::uint32_t height() const = 0;  // stored rows
  virtual std::uint32_t width() const = 0;   // samples a row
  // Rows [first, first + count) into to, count * width() samples: 0, or the
  // failure that refuse() raises (the file no longer holds them). Throws
  // nothing and touches no host service, so that it may run while another
  // thread writes.
  virtual int read(std::uint32_t first, std::uint32_t count, void* to) const noexcept = 0;
  // read()'s failure as a FileError, on the calling thread.
  [[noreturn]] virtual void refuse(int failure) const = 0;
};
// The bands of the TIFF file at path, or null when it is no such file (or
// cannot be read at all, which reading it whole then says).
std::unique_ptr<TiffBands> tiffBands(const std::string& path);

// An uncompressed grayscale TIFF file written a band of rows at a time, in
// place: the same file writeImage makes of the whole array, strips and all.
// rows() takes whole strips, stripRows() of them (the last band may be
// shorter); finish() completes the file, and only a finished file is whole.
// Each throws a FileError when the file cannot be written.
class TiffBandWriter {
 public:
  virtual ~TiffBandWriter() = default;
  virtual std::uint32_t stripRows() const = 0;
  virtual void rows(const void* samples, std::uint32_t first, std::uint32_t count) = 0;
  virtual void finish() = 0;
};
std::unique_ptr<TiffBandWriter> writeTiffBands(const std::string& path, qzClassID classID,
                                               std::uint32_t height, std::uint32_t width,
                                               const WriteOptions& options);

// The description of an ImageJ TIFF file ("ImageJ=...\nimages=..."), or ""
// for any other file.
std::string imageJDescription(const std::string& path);

}  // namespace qzrun

#endif  // QZRUN_IMAGE_H
