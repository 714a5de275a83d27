// The 8- and 16-bit saturating divisions in explicit vectors (Highway),
// included by kernels.cpp once per processor target. A lane at a time they
// take the same steps as the compiler's loops there: operands widened to
// 32-bit integers and converted to single precision, one division,
// saturation, rounding half away from zero, and the quotients narrowed back
// to the type.

// Per-target include guard: the header is compiled once for each target.
#if defined(PIXQUOT_VECTORKERNELS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef PIXQUOT_VECTORKERNELS_INL_H_
#undef PIXQUOT_VECTORKERNELS_INL_H_
#else
#define PIXQUOT_VECTORKERNELS_INL_H_
#endif

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "hwy/highway.h"
#include "simd/zerodivisor.h"

HWY_BEFORE_NAMESPACE();
namespace pixquot {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Lanes(df) quotients of T. Exact for 8- and 16-bit operands (kernels.cpp
// gives the argument): a single quotient that is not a tie lies far enough
// from every half integer that neither the division nor adding the half can
// carry it across one. The zero-divisor stand-in leaves every quotient of a
// zero divisor and a dividend other than 0 beyond both bounds (2^70 times at
// least 1) and finite (2^16 * 2^70 < 2^128).
template <typename T, class DF>
HWY_INLINE void divideLanes(DF df, const T* HWY_RESTRICT a, const T* HWY_RESTRICT b,
                            T* HWY_RESTRICT c) {
  const hn::Rebind<std::int32_t, DF> di;
  const hn::Rebind<T, DF> dt;
  const auto dividend = hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(dt, a)));
  const auto divisor = hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(dt, b)));
  auto q = hn::Div(dividend, hn::Add(divisor, hn::Set(df, qzsimd::zeroDivisorStandIn<float>)));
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
void divideInVectors(const void* a, const void* b, void* c, std::uint64_t count) {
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

#if HWY_TARGET == HWY_AVX2
// The 8-bit classes on AVX2, 32 elements a step, in fewer instructions than
// the portable form, which is bound by their count rather than by the
// divider: the truncating conversion is used as it is (a quotient beyond the
// int32 range gives INT32_MIN, which the packs saturate to the minimum, just
// as the clamp would: only the upper bound needs a clamp), and four vectors
// of quotients are narrowed by two packs and one lane permutation instead of
// four narrowing chains. The same arithmetic, so the same results: the tail
// goes through divideLanes.
template <typename T>
void divide8InSteps(const void* a, const void* b, void* c, std::uint64_t count) {
  constexpr bool isSigned = std::is_signed_v<T>;
  const auto* HWY_RESTRICT x = static_cast<const T*>(a);
  const auto* HWY_RESTRICT y = static_cast<const T*>(b);
  auto* HWY_RESTRICT z = static_cast<T*>(c);
  const __m256 standIn = _mm256_set1_ps(qzsimd::zeroDivisorStandIn<float>);
  const __m256 upper = _mm256_set1_ps(static_cast<float>(std::numeric_limits<T>::max()));
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  // After the packs, 32-bit group g of the result holds quotients 4g..4g+3 of
  // vector g % 4 (first or second half by g / 4); this puts them in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  auto widen = [](const T* p) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm256_cvtepi32_ps(isSigned ? _mm256_cvtepi8_epi32(bytes) : _mm256_cvtepu8_epi32(bytes));
  };
  std::uint64_t i = 0;
  for (; i + 32 <= count; i += 32) {
    __m256i q[4];
    for (int k = 0; k < 4; ++k) {
      const __m256 divisor = _mm256_add_ps(widen(y + i + 8 * k), standIn);
      const __m256 quotient = _mm256_min_ps(_mm256_div_ps(widen(x + i + 8 * k), divisor), upper);
      const __m256 halfWithSign =
          isSigned ? _mm256_or_ps(half, _mm256_and_ps(quotient, sign)) : half;
      q[k] = _mm256_cvttps_epi32(_mm256_add_ps(quotient, halfWithSign));
    }
    const __m256i low = _mm256_packs_epi32(q[0], q[1]);
    const __m256i high = _mm256_packs_epi32(q[2], q[3]);
    const __m256i bytes = isSigned ? _mm256_packs_epi16(low, high) : _mm256_packus_epi16(low, high);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(z + i),
                        _mm256_permutevar8x32_epi32(bytes, order));
  }
  const hn::CappedTag<float, 1> d1;
  for (; i < count; ++i) divideLanes<T>(d1, x + i, y + i, z + i);
}
#endif

// The explicit-vector division of T on this target.
template <typename T>
void divideNarrow(const void* a, const void* b, void* c, std::uint64_t count) {
#if HWY_TARGET == HWY_AVX2
  if constexpr (sizeof(T) == 1) {
    divide8InSteps<T>(a, b, c, count);
  } else {
    divideInVectors<T>(a, b, c, count);
  }
#else
  divideInVectors<T>(a, b, c, count);
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace pixquot
HWY_AFTER_NAMESPACE();

#endif  // PIXQUOT_VECTORKERNELS_INL_H_
