// The 8- and 16-bit saturating divisions in explicit vectors, one source
// compiled for each SIMD target Highway offers. Eight lanes of single
// precision at a time (on AVX2): operands widened to 32-bit integers and
// converted, one division, saturation, rounding half away from zero, and the
// quotients narrowed with saturation back to the type; the same steps, lane
// by lane, as the compiler's loops in kernels.cpp, which they replace where a
// target has them.
#ifndef HWY_DISABLED_TARGETS
// Only AVX2 is taken from this file; AVX-512 is left out as everywhere here.
#define HWY_DISABLED_TARGETS (HWY_AVX3 | HWY_AVX3_DL)
#endif

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "pixquot/vectorkernels.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pixquot/vectorkernels.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace pixquot {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Added to every divisor in place of a test for zero, as in the compiler's
// loops: an integer divisor of magnitude 1 or more stays as it is, 0 becomes
// 2^-70, so 0/0 gives 0 and any other dividend a quotient beyond both bounds,
// which saturates to the maximum or, for a negative dividend, the minimum.
constexpr float zeroDivisorStandIn = 0x1p-70f;

// Lanes(df) quotients of T. Exact for 8- and 16-bit operands (kernels.cpp
// gives the argument): a single quotient that is not a tie lies far enough
// from every half integer that neither the division nor adding the half can
// carry it across one.
template <typename T, class DF>
HWY_INLINE void divideLanes(DF df, const T* HWY_RESTRICT a, const T* HWY_RESTRICT b,
                            T* HWY_RESTRICT c) {
  const hn::Rebind<std::int32_t, DF> di;
  const hn::Rebind<T, DF> dt;
  const auto dividend = hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(dt, a)));
  const auto divisor = hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(dt, b)));
  auto q = hn::Div(dividend, hn::Add(divisor, hn::Set(df, zeroDivisorStandIn)));
  // Saturation first, so that the rounded value lies within the type.
  q = hn::Min(q, hn::Set(df, static_cast<float>(std::numeric_limits<T>::max())));
  if constexpr (std::is_signed_v<T>) {
    q = hn::Max(q, hn::Set(df, static_cast<float>(std::numeric_limits<T>::min())));
  }
  // Half away from zero: the half takes the sign of q, and the sum is
  // truncated. An unsigned quotient is never negative. The whole number that
  // results (of magnitude at most 2^16) is moved into the low bits of a float
  // by adding 1.5 * 2^23, exactly; that costs less than a conversion with the
  // overflow fix-up the clamped range never needs.
  const auto half = std::is_signed_v<T> ? hn::CopySign(hn::Set(df, 0.5f), q) : hn::Set(df, 0.5f);
  const auto whole = hn::Trunc(hn::Add(q, half));
  const auto bias = hn::Set(df, 0x1.8p23f);
  const auto rounded = hn::Sub(hn::BitCast(di, hn::Add(whole, bias)), hn::BitCast(di, bias));
  hn::StoreU(hn::DemoteTo(dt, rounded), dt, c);
}

// Whole vectors, then the rest one lane at a time through the same steps, so
// every element takes exactly the same arithmetic.
template <typename T>
void divideSaturating(const void* a, const void* b, void* c, std::uint64_t count) {
  const hn::ScalableTag<float> df;
  const hn::CappedTag<float, 1> d1;
  const auto* HWY_RESTRICT x = static_cast<const T*>(a);
  const auto* HWY_RESTRICT y = static_cast<const T*>(b);
  auto* HWY_RESTRICT z = static_cast<T*>(c);
  const std::size_t lanes = hn::Lanes(df);
  std::uint64_t i = 0;
  for (; i + lanes <= count; i += lanes) divideLanes<T>(df, x + i, y + i, z + i);
  for (; i < count; ++i) divideLanes<T>(d1, x + i, y + i, z + i);
}

void divideInt8(const void* a, const void* b, void* c, std::uint64_t count) {
  divideSaturating<std::int8_t>(a, b, c, count);
}
void divideUint8(const void* a, const void* b, void* c, std::uint64_t count) {
  divideSaturating<std::uint8_t>(a, b, c, count);
}
void divideInt16(const void* a, const void* b, void* c, std::uint64_t count) {
  divideSaturating<std::int16_t>(a, b, c, count);
}
void divideUint16(const void* a, const void* b, void* c, std::uint64_t count) {
  divideSaturating<std::uint16_t>(a, b, c, count);
}

}  // namespace HWY_NAMESPACE
}  // namespace pixquot
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace pixquot {

const VectorKernels* avx2VectorKernels() {
#if HWY_TARGETS & HWY_AVX2
  static constexpr VectorKernels kernels{&N_AVX2::divideInt8, &N_AVX2::divideUint8,
                                         &N_AVX2::divideInt16, &N_AVX2::divideUint16};
  return &kernels;
#else
  return nullptr;
#endif
}

}  // namespace pixquot
#endif  // HWY_ONCE
