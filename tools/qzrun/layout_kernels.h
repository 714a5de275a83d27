// The register transposes of the reordering between row-major and
// column-major data, compiled for every processor target Highway's
// run-time dispatch can choose. No SIMD type appears here.
#ifndef QZRUN_LAYOUT_KERNELS_H
#define QZRUN_LAYOUT_KERNELS_H

#include <cstddef>

#include "host/qz.h"

namespace qzrun {

// The side of the squares transposeSquares moves in one register per row:
// 16 bytes across, so 16 x 16 elements of 1 byte, ..., 2 x 2 of 8 bytes; 1
// (nothing to transpose) for larger elements.
constexpr qzSize64 squareSide(std::size_t elementSize) {
  return elementSize <= 8 ? 16 / elementSize : 1;
}

// Element [r][c] of a block of rows x columns elements of elementSize bytes
// (1, 2, 4 or 8), whose rows start fromStride elements apart, becomes
// element [c][r] of the block whose rows start toStride apart. rows and
// columns are multiples of squareSide(elementSize). The data may be
// unaligned.
void transposeSquares(std::size_t elementSize, const void* from, qzSize64 fromStride, void* to,
                      qzSize64 toStride, qzSize64 rows, qzSize64 columns);

}  // namespace qzrun

#endif  // QZRUN_LAYOUT_KERNELS_H
