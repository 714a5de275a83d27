// Cache-blocked reordering between row-major and column-major data. The
// rows and the remaining axes are walked in small square tiles, so the
// strided side of each tile stays in L1 and every element is moved once,
// with no temporary buffer however many axes there are.
#include "layout.h"

#include <algorithm>
#include <cstring>

namespace qzrun {

namespace {

// Small square tiles: with power-of-two row lengths every row of a tile maps
// to the same cache set, and 16 rows stay within the ways of L1 where 32 do
// not.
constexpr qzSize64 tile = 16;

// An element of Size bytes with no alignment, since the data of a file may
// start anywhere; copying it is one move, not a call.
template <std::size_t Size>
struct Item {
  unsigned char bytes[Size];
};

// Column-major offset, within the trailing axes, of each element of a run of
// the row-major order of those axes: an odometer over the axes, last fastest.
class TrailingOffsets {
 public:
  explicit TrailingOffsets(const std::vector<qzSize64>& shape)
      : shape_(shape.begin() + (shape.empty() ? 0 : 1), shape.end()),
        index_(shape_.size(), 0),
        stride_(shape_.size(), 1) {
    for (std::size_t axis = 1; axis < shape_.size(); ++axis) {
      stride_[axis] = stride_[axis - 1] * shape_[axis - 1];
    }
  }

  // The offsets of the next count elements, in row-major order.
  void next(qzSize64 count, qzSize64* offsets) {
    for (qzSize64 k = 0; k < count; ++k) {
      offsets[k] = offset_;
      for (std::size_t axis = shape_.size(); axis-- > 0;) {
        if (++index_[axis] < shape_[axis]) {
          offset_ += stride_[axis];
          break;
        }
        offset_ -= stride_[axis] * (shape_[axis] - 1);
        index_[axis] = 0;
      }
    }
  }

 private:
  std::vector<qzSize64> shape_;
  std::vector<qzSize64> index_;
  std::vector<qzSize64> stride_;
  qzSize64 offset_ = 0;
};

qzSize64 trailingCount(const std::vector<qzSize64>& shape) {
  qzSize64 count = 1;
  for (std::size_t axis = 1; axis < shape.size(); ++axis) count *= shape[axis];
  return count;
}

// Moves every element of the rows between the row-major rows buffer and the
// column-major array; Scatter picks the direction. Used for element sizes
// without a fast path.
template <bool Scatter, typename Move>
void reorder(const std::vector<qzSize64>& shape, qzSize64 firstRow, qzSize64 rowCount, Move move) {
  const qzSize64 height = shape.empty() ? 1 : shape[0];
  const qzSize64 rest = trailingCount(shape);
  if (rowCount == 0 || rest == 0) return;
  TrailingOffsets offsets(shape);
  qzSize64 column[tile];
  for (qzSize64 j0 = 0; j0 < rest; j0 += tile) {
    const qzSize64 jCount = std::min(tile, rest - j0);
    offsets.next(jCount, column);
    for (qzSize64 i0 = 0; i0 < rowCount; i0 += tile) {
      const qzSize64 iEnd = std::min(i0 + tile, rowCount);
      for (qzSize64 j = 0; j < jCount; ++j) {
        const qzSize64 target = column[j] * height + firstRow;
        for (qzSize64 i = i0; i < iEnd; ++i) move(target + i, i * rest + j0 + j);
      }
    }
  }
}

// The fast path for the common sizes. Each run of rows is cut into tiles of
// one cache line across the rows (at least 8 elements) and up to 256 rows
// down the array's columns, and each tile goes through a local buffer of
// 16 KiB: the rows side then takes whole lines, one strided line at a time,
// however the rows of a power-of-two image alias in the cache, and the
// array side long runs of each column, which the prefetcher follows.
template <bool Scatter, std::size_t Size>
void reorderItems(const void* from, void* to, const std::vector<qzSize64>& shape, qzSize64 firstRow,
                  qzSize64 rowCount) {
  using Element = Item<Size>;
  constexpr qzSize64 across = Size >= 8 ? 8 : 64 / Size;
  constexpr qzSize64 down = 16384 / (across * Size);
  const qzSize64 height = shape.empty() ? 1 : shape[0];
  const qzSize64 rest = trailingCount(shape);
  if (rowCount == 0 || rest == 0) return;
  const Element* __restrict source = static_cast<const Element*>(from);
  Element* __restrict target = static_cast<Element*>(to);
  TrailingOffsets offsets(shape);
  qzSize64 column[across];
  Element local[across * down];  // [j][i]: runs along the array's columns
  for (qzSize64 j0 = 0; j0 < rest; j0 += across) {
    const qzSize64 jCount = std::min(across, rest - j0);
    offsets.next(jCount, column);
    for (qzSize64 i0 = 0; i0 < rowCount; i0 += down) {
      const qzSize64 iCount = std::min(down, rowCount - i0);
      if constexpr (Scatter) {
        for (qzSize64 i = 0; i < iCount; ++i) {
          const Element* row = source + (i0 + i) * rest + j0;
          for (qzSize64 j = 0; j < jCount; ++j) local[j * down + i] = row[j];
        }
        for (qzSize64 j = 0; j < jCount; ++j) {
          Element* run = target + column[j] * height + firstRow + i0;
          for (qzSize64 i = 0; i < iCount; ++i) run[i] = local[j * down + i];
        }
      } else {
        for (qzSize64 j = 0; j < jCount; ++j) {
          const Element* run = source + column[j] * height + firstRow + i0;
          for (qzSize64 i = 0; i < iCount; ++i) local[j * down + i] = run[i];
        }
        for (qzSize64 i = 0; i < iCount; ++i) {
          Element* row = target + (i0 + i) * rest + j0;
          for (qzSize64 j = 0; j < jCount; ++j) row[j] = local[j * down + i];
        }
      }
    }
  }
}

template <bool Scatter>
void reorderAny(const void* from, void* to, const std::vector<qzSize64>& shape,
                std::size_t elementSize, qzSize64 firstRow, qzSize64 rowCount) {
  switch (elementSize) {
    case 1: reorderItems<Scatter, 1>(from, to, shape, firstRow, rowCount); return;
    case 2: reorderItems<Scatter, 2>(from, to, shape, firstRow, rowCount); return;
    case 4: reorderItems<Scatter, 4>(from, to, shape, firstRow, rowCount); return;
    case 8: reorderItems<Scatter, 8>(from, to, shape, firstRow, rowCount); return;
    case 16: reorderItems<Scatter, 16>(from, to, shape, firstRow, rowCount); return;
    default: break;
  }
  const auto* source = static_cast<const unsigned char*>(from);
  auto* target = static_cast<unsigned char*>(to);
  reorder<Scatter>(shape, firstRow, rowCount, [&](qzSize64 inArray, qzSize64 inRows) {
    if constexpr (Scatter) {
      std::memcpy(target + inArray * elementSize, source + inRows * elementSize, elementSize);
    } else {
      std::memcpy(target + inRows * elementSize, source + inArray * elementSize, elementSize);
    }
  });
}

qzSize64 rowsOf(const std::vector<qzSize64>& shape) { return shape.empty() ? 1 : shape[0]; }

}  // namespace

void scatterRows(const void* rows, void* array, const std::vector<qzSize64>& shape,
                 std::size_t elementSize, qzSize64 firstRow, qzSize64 rowCount) {
  reorderAny<true>(rows, array, shape, elementSize, firstRow, rowCount);
}

void gatherRows(const void* array, void* rows, const std::vector<qzSize64>& shape,
                std::size_t elementSize, qzSize64 firstRow, qzSize64 rowCount) {
  reorderAny<false>(array, rows, shape, elementSize, firstRow, rowCount);
}

void columnMajorFromRowMajor(const void* from, void* to, const std::vector<qzSize64>& shape,
                             std::size_t elementSize) {
  scatterRows(from, to, shape, elementSize, 0, rowsOf(shape));
}

void rowMajorFromColumnMajor(const void* from, void* to, const std::vector<qzSize64>& shape,
                             std::size_t elementSize) {
  gatherRows(from, to, shape, elementSize, 0, rowsOf(shape));
}

}  // namespace qzrun
