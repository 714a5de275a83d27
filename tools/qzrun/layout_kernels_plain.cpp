// The squares of the reordering moved element by element, for a build
// without Highway (the 32-bit one, whose system has no Highway library).
#include "layout.h"
#include "layout_kernels.h"

namespace qzrun {
namespace {

template <std::size_t Size>
void transposeItems(const void* from, qzSize64 fromStride, void* to, qzSize64 toStride,
                    qzSize64 rows, qzSize64 columns) {
  const auto* source = static_cast<const Item<Size>*>(from);
  auto* target = static_cast<Item<Size>*>(to);
  for (qzSize64 r = 0; r < rows; ++r) {
    for (qzSize64 c = 0; c < columns; ++c) target[c * toStride + r] = source[r * fromStride + c];
  }
}

}  // namespace

void transposeSquares(std::size_t elementSize, const void* from, qzSize64 fromStride, void* to,
                      qzSize64 toStride, qzSize64 rows, qzSize64 columns) {
  switch (elementSize) {
    case 1: transposeItems<1>(from, fromStride, to, toStride, rows, columns); return;
    case 2: transposeItems<2>(from, fromStride, to, toStride, rows, columns); return;
    case 4: transposeItems<4>(from, fromStride, to, toStride, rows, columns); return;
    default: transposeItems<8>(from, fromStride, to, toStride, rows, columns); return;
  }
}

}  // namespace qzrun
