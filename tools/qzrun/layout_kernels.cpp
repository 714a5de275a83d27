// The register transposes, one source compiled per processor target with
// Highway's run-time dispatch, as every kernel of the tree is. A square of
// 16-byte rows is transposed by interleaving the first half of its rows
// with the second, element by element, log2(side) times: the registers hold
// the whole square, so it costs two moves per row instead of two per
// element. Every target works on 16-byte vectors, the width of one square
// row; wider ones would only hold two squares' rows at once.
#include "layout_kernels.h"

#include <cstdint>
#include <cstring>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "layout_kernels.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace qzrun {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

template <typename T>
HWY_INLINE void transposeSquare(const unsigned char* from, std::size_t fromStride,
                                unsigned char* to, std::size_t toStride) {
  constexpr std::size_t side = 16 / sizeof(T);
#if HWY_TARGET == HWY_SCALAR
  // A target of one lane: element by element.
  for (std::size_t r = 0; r < side; ++r) {
    for (std::size_t c = 0; c < side; ++c) {
      std::memcpy(to + (c * toStride + r) * sizeof(T), from + (r * fromStride + c) * sizeof(T),
                  sizeof(T));
    }
  }
#else
  const hn::Full128<T> d;
  using V = hn::Vec<decltype(d)>;
  V rows[side];
  V next[side];
  for (std::size_t r = 0; r < side; ++r) {
    rows[r] = hn::LoadU(d, reinterpret_cast<const T*>(from + r * fromStride * sizeof(T)));
  }
  for (std::size_t step = 1; step < side; step *= 2) {
    for (std::size_t k = 0; k < side / 2; ++k) {
      next[2 * k] = hn::InterleaveLower(d, rows[k], rows[k + side / 2]);
      next[2 * k + 1] = hn::InterleaveUpper(d, rows[k], rows[k + side / 2]);
    }
    for (std::size_t r = 0; r < side; ++r) rows[r] = next[r];
  }
  for (std::size_t r = 0; r < side; ++r) {
    hn::StoreU(rows[r], d, reinterpret_cast<T*>(to + r * toStride * sizeof(T)));
  }
#endif
}

template <typename T>
HWY_INLINE void transposeBlock(const void* from, qzSize64 fromStride, void* to, qzSize64 toStride,
                               qzSize64 rows, qzSize64 columns) {
  constexpr qzSize64 side = 16 / sizeof(T);
  const auto* source = static_cast<const unsigned char*>(from);
  auto* target = static_cast<unsigned char*>(to);
  for (qzSize64 i = 0; i < rows; i += side) {
    for (qzSize64 j = 0; j < columns; j += side) {
      transposeSquare<T>(
          source + (i * fromStride + j) * sizeof(T), static_cast<std::size_t>(fromStride),
          target + (j * toStride + i) * sizeof(T), static_cast<std::size_t>(toStride));
    }
  }
}

void TransposeSquares(std::size_t elementSize, const void* from, qzSize64 fromStride, void* to,
                      qzSize64 toStride, qzSize64 rows, qzSize64 columns) {
  switch (elementSize) {
    case 1: transposeBlock<std::uint8_t>(from, fromStride, to, toStride, rows, columns); return;
    case 2: transposeBlock<std::uint16_t>(from, fromStride, to, toStride, rows, columns); return;
    case 4: transposeBlock<std::uint32_t>(from, fromStride, to, toStride, rows, columns); return;
    default: transposeBlock<std::uint64_t>(from, fromStride, to, toStride, rows, columns); return;
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace qzrun
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qzrun {

HWY_EXPORT(TransposeSquares);

void transposeSquares(std::size_t elementSize, const void* from, qzSize64 fromStride, void* to,
                      qzSize64 toStride, qzSize64 rows, qzSize64 columns) {
  HWY_DYNAMIC_DISPATCH(TransposeSquares)
  (elementSize, from, fromStride, to, toStride, rows, columns);
}

}  // namespace qzrun
#endif  // HWY_ONCE
