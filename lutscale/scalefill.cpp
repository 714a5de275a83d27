// The table fill of lutquot and lutprod compiled once per processor target
// through Highway's foreach_target. A rebuild's 65,536 double divisions (or
// multiplications) are the whole cost; in vectors they go as many at a time
// as the target has double lanes: a lutquot rebuild took 25 us on AVX2
// against 87 us as the compiler's loop for the baseline (two lanes) did it.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "lutscale/scalefill.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include <cstdint>

#include "hwy/highway.h"
#include "lut/fill-inl.h"
#include "lutscale/scalefill.h"

HWY_BEFORE_NAMESPACE();
namespace lutscale {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// scaleEntry on whole vectors: the index divided or multiplied by the factor,
// then the half added, each rounded on its own.
template <Operation operation>
void fillTable(std::uint16_t* entries, double factor) {
  lut::HWY_NAMESPACE::fillInVectors(entries, [factor](auto d, auto index) {
    const auto value = hn::Set(d, factor);
    if constexpr (operation == Operation::divide) {
      return hn::Add(hn::Div(index, value), hn::Set(d, 0.5));
    } else {
      return hn::Add(hn::Mul(index, value), hn::Set(d, 0.5));
    }
  });
}

}  // namespace HWY_NAMESPACE
}  // namespace lutscale
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace lutscale {

template <Operation operation>
const qzsimd::Copies<Fill>& fillCopies() {
  static constexpr qzsimd::Copies<Fill> copies = QZSIMD_COPIES(fillTable<operation>);
  return copies;
}

template const qzsimd::Copies<Fill>& fillCopies<Operation::divide>();
template const qzsimd::Copies<Fill>& fillCopies<Operation::multiply>();

}  // namespace lutscale
#endif  // HWY_ONCE
