// What the PNG and TIFF readers and writers share. An image of H rows and W columns is an H x W
// array (H x W x 3 for RGB, planes R, G, B) in the host's column-major storage; the file's
// row-major rows are reordered a run of rows at a time through the layout helper, straight into the
// array or out of it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "file_error.h"
#include "files.h"
#include "image_shared.h"
#include "layout.h"
#include "summary.h"

namespace qzrun {

namespace {

// No image that this tool handles needs more; a header that claims more is
// refused before its size is believed any further.
constexpr double maxImageBytes = 4294967296.0;

std::string bytesText(double bytes) {
  char text[64];
  if (bytes < 10240) {
    std::snprintf(text, sizeof text, "%.0f bytes", bytes);
  } else if (bytes < 10485760) {
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
  } else if (bytes < 10737418240.0) {
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / 1048576);
  } else {
    std::snprintf(text, sizeof text, "%.1f GiB", bytes / 1073741824.0);
  }
  return text;
}

// Reverses each of runCount consecutive runs of runLength elements.
template <std::size_t Size>
void reverseRuns(unsigned char* data, std::size_t runLength, std::size_t runCount) {
  auto* items = reinterpret_cast<Item<Size>*>(data);
  for (std::size_t run = 0; run < runCount; ++run) {
    std::reverse(items + run * runLength, items + (run + 1) * runLength);
  }
}

void reverseRunsOf(std::size_t size, unsigned char* data, std::size_t runLength,
                   std::size_t runCount) {
  switch (size) {
    case 1: reverseRuns<1>(data, runLength, runCount); return;
    case 2: reverseRuns<2>(data, runLength, runCount); return;
    case 4: reverseRuns<4>(data, runLength, runCount); return;
    default: reverseRuns<8>(data, runLength, runCount); return;
  }
}

// Swaps whole blocks end for end: block k with block count-1-k.
void reverseBlocks(unsigned char* data, std::size_t blockBytes, std::size_t count) {
  for (std::size_t k = 0; k < count / 2; ++k) {
    std::swap_ranges(data + k * blockBytes, data + (k + 1) * blockBytes,
                     data + (count - 1 - k) * blockBytes);
  }
}

// rowStride and columnStride: how far apart the array holds the picture's
// neighbours down a column and along a row.
template <std::size_t Size>
void placeSpacedItems(const unsigned char* pixels, unsigned char* array, qzSize64 rowStride,
                      qzSize64 columnStride, qzSize64 planeElements, std::uint32_t channels,
                      std::uint32_t row, std::uint32_t firstColumn, std::uint32_t step,
                      std::uint32_t count) {
  const auto* from = reinterpret_cast<const Item<Size>*>(pixels);
  auto* to = reinterpret_cast<Item<Size>*>(array);
  for (std::uint32_t p = 0; p < channels; ++p) {
    Item<Size>* plane = to + p * planeElements + row * rowStride + firstColumn * columnStride;
    const qzSize64 stride = step * columnStride;
    for (std::uint32_t m = 0; m < count; ++m) plane[m * stride] = from[m * channels + p];
  }
}

}  // namespace

std::uint32_t blockRowsFor(std::size_t rowBytes, std::uint32_t height) {
  const std::size_t rows = std::clamp<std::size_t>((std::size_t{2} << 20) / rowBytes, 1, 256);
  return static_cast<std::uint32_t>(std::min<std::size_t>(rows, height));
}

void checkClaim(const std::string& path, const Geometry& stored, double decodedBytes,
                double dataBytes, double maxRatio, const char* compression) {
  const double arrayBytes = static_cast<double>(stored.height) * stored.width * stored.channels *
                            static_cast<double>(stored.sampleBytes());
  if (arrayBytes > maxImageBytes ||
      arrayBytes > static_cast<double>(std::numeric_limits<std::size_t>::max() / 2)) {
    fileError(path, "a " + std::to_string(stored.width) + " x " + std::to_string(stored.height) +
                        " image of " + bytesText(arrayBytes) +
                        " is over the 4 GiB that images may take here");
  }
  if (decodedBytes > dataBytes * maxRatio) {
    fileError(path, "its header claims a " + std::to_string(stored.width) + " x " +
                        std::to_string(stored.height) + " image of " + bytesText(decodedBytes) +
                        ", more than its " + bytesText(dataBytes) + " of " + compression +
                        " data can hold: the file is damaged or truncated");
  }
}

RowPlacer::RowPlacer(const Geometry& stored, int orientation, bool invert, bool transposed)
    : stored_(stored),
      transposed_((orientation >= 5) != transposed),
      flipRows_(orientation == 3 || orientation == 4 || orientation == 6 || orientation == 7),
      mirrorColumns_(orientation == 2 || orientation == 3),
      mirrorRows_(orientation == 7 || orientation == 8),
      invert_(invert) {
  // The transpose of the picture: the stored rows placed the other way, and
  // what mirrored the picture's columns mirrors the transpose's rows.
  if (transposed) std::swap(mirrorColumns_, mirrorRows_);
  std::vector<qzSize64> dims = transposed_ ? std::vector<qzSize64>{stored.width, stored.height}
                                           : std::vector<qzSize64>{stored.height, stored.width};
  if (stored.channels > 1) dims.push_back(stored.channels);
  array_ = qz::makeArray(stored.classID, dims);
}

void RowPlacer::place(unsigned char* rows, std::uint32_t firstRow, std::uint32_t count,
                      std::uint32_t samples, std::uint32_t firstPlane) {
  const std::size_t rowBytes = stored_.rowBytes(samples);
  if (invert_) {
    // Every stored class here is unsigned of its full width, where
    // max - v is the complement of every byte.
    for (std::size_t i = 0; i < count * rowBytes; ++i)
      rows[i] = static_cast<unsigned char>(~rows[i]);
  }
  if (flipRows_) {
    reverseBlocks(rows, rowBytes, count);
    firstRow = stored_.height - firstRow - count;
  }
  placeStored(rows, firstRow, count, samples, firstPlane);
}

void RowPlacer::place(const unsigned char* rows, std::uint32_t firstRow, std::uint32_t count,
                      std::uint32_t samples, std::uint32_t firstPlane) {
  if (keepsRows()) {
    placeStored(rows, firstRow, count, samples, firstPlane);
    return;
  }
  // Rows to be changed are changed in a copy, never where they were read.
  std::vector<unsigned char> copy(rows, rows + count * stored_.rowBytes(samples));
  place(copy.data(), firstRow, count, samples, firstPlane);
}

void RowPlacer::placeStored(const unsigned char* rows, std::uint32_t firstRow, std::uint32_t count,
                            std::uint32_t samples, std::uint32_t firstPlane) {
  const std::size_t size = stored_.sampleBytes();
  const std::size_t rowBytes = stored_.rowBytes(samples);
  const qzSize64 height = stored_.height;
  const qzSize64 width = stored_.width;
  unsigned char* plane =
      static_cast<unsigned char*>(qzGetData(array_.get())) + firstPlane * height * width * size;
  if (!transposed_) {
    std::vector<qzSize64> shape = {height, width};
    if (samples > 1) shape.push_back(samples);
    scatterRows(rows, plane, shape, size, firstRow, count);
  } else if (samples == 1) {
    // Stored row i is column i of the array, contiguous in every plane.
    std::memcpy(plane + firstRow * width * size, rows, count * rowBytes);
  } else {
    // Pixel k = i*W + j of the stored rows goes to element k of every plane:
    // the pixels are the rows of a (H*W) x samples array.
    scatterRows(rows, plane, {height * width, samples}, size, firstRow * width, count * width);
  }
}

unsigned char* RowPlacer::rowsInPlace(std::uint32_t firstRow, std::uint32_t samples,
                                      std::uint32_t firstPlane) {
  // What finish() mirrors afterwards it mirrors here too: only the order of
  // whole rows and the samples' values must stay as placeStored keeps them.
  if (!transposed_ || !keepsRows() || samples != 1) return nullptr;
  const std::size_t planeBytes = std::size_t{stored_.height} * stored_.rowBytes(1);
  return static_cast<unsigned char*>(qzGetData(array_.get())) + firstPlane * planeBytes +
         std::size_t{firstRow} * stored_.rowBytes(1);
}

void RowPlacer::placeSpaced(const unsigned char* pixels, std::uint32_t row,
                            std::uint32_t firstColumn, std::uint32_t step, std::uint32_t count) {
  auto* data = static_cast<unsigned char*>(qzGetData(array_.get()));
  const qzSize64 height = stored_.height;
  const qzSize64 width = stored_.width;
  const qzSize64 planeElements = height * width;
  const qzSize64 rowStride = transposed_ ? width : 1;
  const qzSize64 columnStride = transposed_ ? 1 : height;
  if (stored_.sampleBytes() == 1) {
    placeSpacedItems<1>(pixels, data, rowStride, columnStride, planeElements, stored_.channels, row,
                        firstColumn, step, count);
  } else {
    placeSpacedItems<2>(pixels, data, rowStride, columnStride, planeElements, stored_.channels, row,
                        firstColumn, step, count);
  }
}

qz::ArrayPtr RowPlacer::finish() {
  const std::vector<qzSize64> dims = qz::dimsOf(array_.get());
  const std::size_t size = stored_.sampleBytes();
  auto* data = static_cast<unsigned char*>(qzGetData(array_.get()));
  const std::size_t rows = dims[0];
  const std::size_t columns = dims[1];
  if (mirrorColumns_) {
    // A column of the array is contiguous: swap whole columns, plane by plane.
    for (std::size_t p = 0; p < stored_.channels; ++p) {
      reverseBlocks(data + p * rows * columns * size, rows * size, columns);
    }
  }
  if (mirrorRows_) reverseRunsOf(size, data, rows, columns * stored_.channels);
  return std::move(array_);
}

Geometry writableGeometry(const std::string& path, const qzArray* array, bool transposed) {
  const qzClassID classID = qzGetClassID(array);
  std::vector<qzSize64> dims = qz::dimsOf(array);
  if (transposed) std::swap(dims[0], dims[1]);
  const qzSize64 limit = std::numeric_limits<std::int32_t>::max();
  if (dims[0] == 0 || dims[1] == 0 || dims[0] > limit || dims[1] > limit) {
    writeError(path, std::string("an image of ") + qzGetClassName(array) + " " + dimsText(array) +
                         ": each side must be 1 to 2147483647 pixels");
  }
  Geometry geometry;
  geometry.height = static_cast<std::uint32_t>(dims[0]);
  geometry.width = static_cast<std::uint32_t>(dims[1]);
  geometry.channels = dims.size() == 3 ? static_cast<std::uint32_t>(dims[2]) : 1;
  geometry.classID = classID;
  geometry.transposed = transposed;
  return geometry;
}

std::vector<qzSize64> storedShape(const Geometry& geometry) {
  // A transposed array's pixels, k = i*W + j, are the rows of an (H*W) x C
  // array: each plane is in the stored order already.
  std::vector<qzSize64> shape = {geometry.height, geometry.width};
  if (geometry.transposed) shape = {qzSize64{geometry.height} * geometry.width};
  if (geometry.channels > 1) shape.push_back(geometry.channels);
  return shape;
}

void gatherStoredRows(const qzArray* array, const Geometry& geometry,
                      const std::vector<qzSize64>& shape, void* rows, qzSize64 first,
                      qzSize64 count, const std::function<void()>& alongside) {
  const std::size_t size = geometry.sampleBytes();
  if (!geometry.transposed) {
    gatherRows(qzGetData(array), rows, shape, size, first, count, alongside);
    return;
  }
  const qzSize64 width = geometry.width;
  if (geometry.channels > 1) {
    gatherRows(qzGetData(array), rows, shape, size, first * width, count * width, alongside);
    return;
  }
  if (alongside) alongside();
  std::memcpy(rows, static_cast<const unsigned char*>(qzGetData(array)) + first * width * size,
              count * width * size);
}

std::optional<Resolution> imageResolution(const ImageSource& source) {
  return extensionOf(source.path) == ".png" ? pngResolution(source) : tiffResolution(source);
}

bool imagesSupported() { return true; }

qz::ArrayPtr paletteColours(const std::string& path, const qzArray* indices,
                            const std::vector<std::uint16_t>& palette, qzClassID classID) {
  std::vector<qzSize64> dims = qz::dimsOf(indices);
  const auto count = static_cast<std::size_t>(qzGetNumberOfElements_w64(indices));
  const std::size_t entries = palette.size() / 3;
  const bool wide = qzGetClassID(indices) == qzUINT16_CLASS;
  const auto indexAt = [&](std::size_t k) -> std::size_t {
    return wide ? qz::dataOf<std::uint16_t>(indices)[k] : qz::dataOf<std::uint8_t>(indices)[k];
  };
  for (std::size_t k = 0; k < count; ++k) {
    if (indexAt(k) >= entries) {
      fileError(path, "the image holds index " + std::to_string(indexAt(k)) +
                          ", beyond its palette of " + std::to_string(entries) +
                          " colours: damaged");
    }
  }
  dims.push_back(3);
  qz::ArrayPtr colours = qz::makeArray(classID, dims);
  for (std::size_t plane = 0; plane < 3; ++plane) {
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint16_t value = palette[3 * indexAt(k) + plane];
      if (classID == qzUINT8_CLASS) {
        qz::dataOf<std::uint8_t>(colours.get())[plane * count + k] =
            static_cast<std::uint8_t>(value);
      } else {
        qz::dataOf<std::uint16_t>(colours.get())[plane * count + k] = value;
      }
    }
  }
  return colours;
}

}  // namespace qzrun
