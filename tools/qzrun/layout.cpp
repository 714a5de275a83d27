// Cache-blocked reordering between row-major and column-major data. The
// rows and the remaining axes are walked in small square tiles, so the
// strided side of each tile stays in L1 and every element is moved once,
// with no temporary buffer however many axes there are.
#include "layout.h"

#include <algorithm>
#include <cstring>

#include "layout_kernels.h"
#include "workers/host.h"
#include "workers/parts.h"

namespace qzrun {

namespace {

// Small square tiles: with power-of-two row lengths every row of a tile maps
// to the same cache set, and 16 rows stay within the ways of L1 where 32 do
// not.
constexpr qzSize64 tile = 16;

// Column-major offset, within the trailing axes, of each element of a run of
// the row-major order of those axes: an odometer over the axes, last fastest.
class TrailingOffsets {
 public:
  // Starting at element `start` of the run.
  explicit TrailingOffsets(const std::vector<qzSize64>& shape, qzSize64 start = 0)
      : shape_(shape.begin() + (shape.empty() ? 0 : 1), shape.end()),
        index_(shape_.size(), 0),
        stride_(shape_.size(), 1) {
    for (std::size_t axis = 1; axis < shape_.size(); ++axis) {
      stride_[axis] = stride_[axis - 1] * shape_[axis - 1];
    }
    for (std::size_t axis = shape_.size(); start != 0 && axis-- > 0;) {
      index_[axis] = start % shape_[axis];
      start /= shape_[axis];
      offset_ += index_[axis] * stride_[axis];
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

qzSize64 rowsOf(const std::vector<qzSize64>& shape) { return shape.empty() ? 1 : shape[0]; }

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
  const qzSize64 height = rowsOf(shape);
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

template <std::size_t Size>
constexpr qzSize64 square = squareSide(Size);

template <std::size_t Size>
constexpr qzSize64 itemsAcross = Size >= 8 ? 8 : 64 / Size;
template <std::size_t Size>
constexpr qzSize64 itemsDown = 16384 / (itemsAcross<Size> * Size);

// The fast path for the common sizes. Each run of rows is cut into tiles of
// one cache line across the rows (at least 8 elements) and up to 256 rows
// down the array's columns, and each tile goes through a local buffer of
// 16 KiB: the rows side then takes whole lines, one strided line at a time,
// however the rows of a power-of-two image alias in the cache, and the
// array side long runs of each column, which the prefetcher follows.
// It moves elements [jBegin, jEnd) of every row only, so that parts of one
// run can go to different threads: their targets never overlap.
template <bool Scatter, std::size_t Size>
void reorderItems(const void* from, void* to, const std::vector<qzSize64>& shape, qzSize64 firstRow,
                  qzSize64 rowCount, qzSize64 jBegin, qzSize64 jEnd) {
  using Element = Item<Size>;
  constexpr qzSize64 across = itemsAcross<Size>;
  constexpr qzSize64 down = itemsDown<Size>;
  const qzSize64 height = rowsOf(shape);
  const qzSize64 rest = trailingCount(shape);
  if (rowCount == 0 || rest == 0) return;
  const Element* __restrict source = static_cast<const Element*>(from);
  Element* __restrict target = static_cast<Element*>(to);
  TrailingOffsets offsets(shape, jBegin);
  qzSize64 column[across];
  Element local[across * down];  // [j][i]: runs along the array's columns
  for (qzSize64 j0 = jBegin; j0 < jEnd; j0 += across) {
    const qzSize64 jCount = std::min(across, jEnd - j0);
    offsets.next(jCount, column);
    for (qzSize64 i0 = 0; i0 < rowCount; i0 += down) {
      const qzSize64 iCount = std::min(down, rowCount - i0);
      // Whole square blocks of the tile are transposed in registers; the
      // rows left over and a narrow last tile element by element.
      const qzSize64 iSquares =
          square<Size> > 1 && jCount == across ? iCount / square<Size> * square<Size> : 0;
      if constexpr (Scatter) {
        if (iSquares > 0) {
          transposeSquares(Size, source + i0 * rest + j0, rest, local, down, iSquares, across);
        }
        for (qzSize64 i = iSquares; i < iCount; ++i) {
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
        if (iSquares > 0) {
          transposeSquares(Size, local, down, target + i0 * rest + j0, rest, across, iSquares);
        }
        for (qzSize64 i = iSquares; i < iCount; ++i) {
          Element* row = target + (i0 + i) * rest + j0;
          for (qzSize64 j = 0; j < jCount; ++j) row[j] = local[j * down + i];
        }
      }
    }
  }
}

// A run of this many bytes or more is shared among the workers, in parts of
// at least this much each: below it, waking a thread costs more than the
// part's move.
constexpr std::size_t partBytes = std::size_t{256} << 10;

// The run moved in parts on the workers: bands of the rows' elements (whole
// tiles wide), which are bands of the array's columns, so each thread
// writes (or reads) its own stretch of the array and the first touch of
// each page faults on one thread only; bands of whole tiles of rows where
// the rows are too short for that. Each part is moved as the
// single-threaded loop moves it, so the result is the same byte for byte.
template <bool Scatter, std::size_t Size>
void reorderShared(const void* from, void* to, const std::vector<qzSize64>& shape,
                   qzSize64 firstRow, qzSize64 rowCount, const std::function<void()>& alongside) {
  constexpr qzSize64 across = itemsAcross<Size>;
  constexpr qzSize64 down = itemsDown<Size>;
  const qzSize64 rest = trailingCount(shape);
  const qzSize64 bytes = rowCount * rest * Size;
  const qzSize64 wanted = std::min<qzSize64>(workers::threadCount(), bytes / partBytes);
  if (wanted <= 1) {
    if (alongside) alongside();
    reorderItems<Scatter, Size>(from, to, shape, firstRow, rowCount, 0, rest);
    return;
  }
  // The task alongside is part 0, so the first thread free takes it and the
  // rest share the moves.
  const auto withAlongside = [&](qzSize64 parts, const std::function<void(std::size_t)>& move) {
    if (!alongside) {
      workers::runOnHost(static_cast<std::size_t>(parts), move);
      return;
    }
    workers::runOnHost(static_cast<std::size_t>(parts) + 1, [&](std::size_t part) {
      if (part == 0) {
        alongside();
      } else {
        move(part - 1);
      }
    });
  };
  const qzSize64 rowTiles = (rowCount + down - 1) / down;
  const qzSize64 columnTiles = (rest + across - 1) / across;
  if (columnTiles < wanted && rowTiles > columnTiles) {
    const workers::Parts bands(rowCount, wanted, down);
    withAlongside(bands.count(), [&](std::size_t part) {
      const qzSize64 first = bands.begin(part);
      const qzSize64 count = bands.size(part);
      // The rows buffer is the source of a scatter and the target of a gather.
      const auto* source = static_cast<const Item<Size>*>(from);
      auto* target = static_cast<Item<Size>*>(to);
      if constexpr (Scatter) {
        source += first * rest;
      } else {
        target += first * rest;
      }
      reorderItems<Scatter, Size>(source, target, shape, firstRow + first, count, 0, rest);
    });
    return;
  }
  const workers::Parts bands(rest, wanted, across);
  withAlongside(bands.count(), [&](std::size_t part) {
    reorderItems<Scatter, Size>(from, to, shape, firstRow, rowCount, bands.begin(part),
                                bands.end(part));
  });
}

template <bool Scatter>
void reorderAny(const void* from, void* to, const std::vector<qzSize64>& shape,
                std::size_t elementSize, qzSize64 firstRow, qzSize64 rowCount,
                const std::function<void()>& alongside) {
  switch (elementSize) {
    case 1: reorderShared<Scatter, 1>(from, to, shape, firstRow, rowCount, alongside); return;
    case 2: reorderShared<Scatter, 2>(from, to, shape, firstRow, rowCount, alongside); return;
    case 4: reorderShared<Scatter, 4>(from, to, shape, firstRow, rowCount, alongside); return;
    case 8: reorderShared<Scatter, 8>(from, to, shape, firstRow, rowCount, alongside); return;
    case 16: reorderShared<Scatter, 16>(from, to, shape, firstRow, rowCount, alongside); return;
    default: break;
  }
  if (alongside) alongside();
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

}  // namespace

void scatterRows(const void* rows, void* array, const std::vector<qzSize64>& shape,
                 std::size_t elementSize, qzSize64 firstRow, qzSize64 rowCount,
                 const std::function<void()>& alongside) {
  reorderAny<true>(rows, array, shape, elementSize, firstRow, rowCount, alongside);
}

void gatherRows(const void* array, void* rows, const std::vector<qzSize64>& shape,
                std::size_t elementSize, qzSize64 firstRow, qzSize64 rowCount,
                const std::function<void()>& alongside) {
  reorderAny<false>(array, rows, shape, elementSize, firstRow, rowCount, alongside);
}

void runOnHostThreads(std::size_t parts, const std::function<void(std::size_t)>& work) {
  workers::runOnHost(parts, work);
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
