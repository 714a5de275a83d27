// What the PNG and TIFF readers and writers share: the image's geometry,
// the checks of a claimed size before anything is allocated, the placing of
// stored rows into the array as the picture is displayed, and the checks of
// an array to be written.
#ifndef QZRUN_IMAGE_SHARED_H
#define QZRUN_IMAGE_SHARED_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image.h"
#include "write_options.h"

namespace qzrun {

// An image as a file stores it: rows of interleaved samples.
struct Geometry {
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::uint32_t channels = 0;  // 1 grayscale, 2 with alpha, 3 RGB, 4 with alpha
  qzClassID classID = qzUNKNOWN_CLASS;
  // Of an array to be written: the array is the picture's transpose, W x H
  // (x C), so its columns are the stored rows as they stand.
  bool transposed = false;

  std::size_t sampleBytes() const { return qz::elementSize(classID); }
  // Bytes of one stored row of the given samples per pixel.
  std::size_t rowBytes(std::uint32_t samples) const {
    return static_cast<std::size_t>(width) * samples * sampleBytes();
  }
};

// Stored rows reordered at once: as many as fill about 2 MiB, at most 256,
// so that each page of the array is visited for a long run of its column
// while the buffer stays small beside the array.
std::uint32_t blockRowsFor(std::size_t rowBytes, std::uint32_t height);

// Refuses, with a FileError for path, an image whose array would be over 4 GiB, or whose
// decoded data (decodedBytes, as the file's header claims it) is more than
// the file's data can deliver: dataBytes of it compressed at most maxRatio
// to 1. Called before the array or any buffer of the image's size exists,
// so a damaged or crafted header costs no memory.
void checkClaim(const std::string& path, const Geometry& stored, double decodedBytes,
                double dataBytes, double maxRatio, const char* compression);

// The array of a stored image, filled a run of rows at a time as the file
// is decoded and laid out as the picture is displayed: orientation is the
// TIFF one (1 top-left, the stored order; 2 to 4 mirrored; 5 to 8
// transposed, so the array is W x H), and invert turns min-is-white samples
// into min-is-black ones. With transposed, the array is the transpose of
// that picture (see ImageSource::transposed).
class RowPlacer {
 public:
  RowPlacer(const Geometry& stored, int orientation, bool invert, bool transposed);

  // Rows [firstRow, firstRow + count) of the stored image, samples
  // interleaved samples per pixel that are the planes firstPlane onwards
  // (all of them, or one plane of a file stored plane by plane). The rows
  // are changed in place (inverted, their order reversed).
  void place(unsigned char* rows, std::uint32_t firstRow, std::uint32_t count,
             std::uint32_t samples, std::uint32_t firstPlane);
  // True when rows go into the array as they stand (not inverted, not in
  // reverse order): they may then be placed from memory that is only read.
  bool keepsRows() const { return !invert_ && !flipRows_; }
  // place() for rows that are only read: placed as they are when
  // keepsRows(), otherwise changed in a copy.
  void place(const unsigned char* rows, std::uint32_t firstRow, std::uint32_t count,
             std::uint32_t samples, std::uint32_t firstPlane);
  // Where stored rows from firstRow on of plane firstPlane lie in the array
  // when they are its bytes as they stand (the array is the picture's
  // transpose, the rows kept, one sample a pixel in the rows), so that they
  // can be read straight into it; null otherwise. Placing them after is not
  // needed then.
  unsigned char* rowsInPlace(std::uint32_t firstRow, std::uint32_t samples,
                             std::uint32_t firstPlane);
  // One row of an interlaced pass: count pixels of every plane that belong
  // in stored row `row` at columns firstColumn, firstColumn + step, ...
  // (top-left orientation only, transposed or not).
  void placeSpaced(const unsigned char* pixels, std::uint32_t row, std::uint32_t firstColumn,
                   std::uint32_t step, std::uint32_t count);
  // The array, once every row is placed.
  qz::ArrayPtr finish();

 private:
  // Rows already inverted and in order, into the array.
  void placeStored(const unsigned char* rows, std::uint32_t firstRow, std::uint32_t count,
                   std::uint32_t samples, std::uint32_t firstPlane);

  Geometry stored_;
  bool transposed_;
  bool flipRows_;       // stored rows bottom to top
  bool mirrorColumns_;  // the array's columns right to left, after placing
  bool mirrorRows_;     // the array's rows bottom to top, after placing
  bool invert_;
  qz::ArrayPtr array_;
};

// The geometry of an array written as an image, whose class and shape the
// format's row in the table of formats has let through; a FileError when a
// side is empty or beyond what the formats can store.
// With transposed, the array is the picture's transpose (W x H x C).
Geometry writableGeometry(const std::string& path, const qzArray* array, bool transposed);
// The shape gatherStoredRows takes for the stored rows of the array.
std::vector<qzSize64> storedShape(const Geometry& geometry);
// Stored rows [first, first + count) of the array that writableGeometry
// described, as the file stores them (row-major, samples interleaved), into
// rows: reordered from the host's column-major array, or, for a transposed
// one, only copied (and its planes interleaved). alongside as in gatherRows.
void gatherStoredRows(const qzArray* array, const Geometry& geometry,
                      const std::vector<qzSize64>& shape, void* rows, qzSize64 first,
                      qzSize64 count, const std::function<void()>& alongside = nullptr);

// The colours of a palette image's indices (uint8 or uint16, H x W): an
// H x W x 3 array of classID, planes R, G, B, from palette's R, G, B
// triples. An index beyond the palette is refused as damage.
qz::ArrayPtr paletteColours(const std::string& path, const qzArray* indices,
                            const std::vector<std::uint16_t>& palette, qzClassID classID);

qz::ArrayPtr readPng(const ImageSource& source);
long pngPages(const std::string& path);
long tiffPages(const std::string& path);
// Whether the file is a whole PNG (its chunks end with IEND at the file's
// end) or TIFF (every page's strips or tiles lie inside the file).
bool wholePng(const std::string& path);
bool wholeTiff(const std::string& path);
void writePng(const std::string& path, const qzArray* array, const WriteOptions& options = {});
qz::ArrayPtr readTiff(const ImageSource& source);
// Whether an image of this geometry is written as BigTIFF: when its file
// could pass classic TIFF's 4 GiB, compressed as asked.
bool writesBigTiff(const Geometry& geometry, Compression compression);
std::optional<Resolution> pngResolution(const ImageSource& source);
std::optional<Resolution> tiffResolution(const ImageSource& source);
void writeTiff(const std::string& path, const qzArray* array, const WriteOptions& options = {});

}  // namespace qzrun

#endif  // QZRUN_IMAGE_SHARED_H
