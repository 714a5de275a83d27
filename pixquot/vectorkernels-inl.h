// The 8- and 16-bit saturating divisions in explicit vectors (Highway),
// included by kernels.cpp once per processor target, and the int32 one. A lane at a time they take
// the same steps as the compiler's loops there: operands widened to 32-bit integers and converted
// to single precision (int32 ones to double), one division, saturation, rounding half away from
// zero, and the quotients narrowed back to the type.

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
// Eight quotients of the 8- and 16-bit steps below, as divideLanes forms
// them: the stand-in added to the divisor, the quotient clamped to the upper
// bound, the half with the quotient's sign added, truncated to int32.
template <bool isSigned>
inline __m256i roundedQuotients(__m256 dividend, __m256 divisor, __m256 upper) {
  const __m256 standIn = _mm256_set1_ps(qzsimd::zeroDivisorStandIn<float>);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 quotient =
      _mm256_min_ps(_mm256_div_ps(dividend, _mm256_add_ps(divisor, standIn)), upper);
  const __m256 halfWithSign =
      isSigned ? _mm256_or_ps(half, _mm256_and_ps(quotient, _mm256_set1_ps(-0.0f))) : half;
  return _mm256_cvttps_epi32(_mm256_add_ps(quotient, halfWithSign));
}
#endif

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
  const __m256 upper = _mm256_set1_ps(static_cast<float>(std::numeric_limits<T>::max()));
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
      q[k] = roundedQuotients<isSigned>(widen(x + i + 8 * k), widen(y + i + 8 * k), upper);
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

#if HWY_TARGET == HWY_AVX2
// The 16-bit classes on AVX2, 16 elements a step, in the manner of
// divide8InSteps: the truncating conversion as it is (a quotient beyond the
// int32 range, which only a zero divisor gives, becomes INT32_MIN, and the
// saturating pack takes that to the minimum, as the clamp would), so only the
// upper bound needs a clamp, and two vectors of quotients narrowed by one
// pack and one permutation. Every other quotient lies within the type, where
// the pack leaves it as it is. The tail goes through divideLanes.
template <typename T>
void divide16InSteps(const void* a, const void* b, void* c, std::uint64_t count) {
  constexpr bool isSigned = std::is_signed_v<T>;
  const auto* HWY_RESTRICT x = static_cast<const T*>(a);
  const auto* HWY_RESTRICT y = static_cast<const T*>(b);
  auto* HWY_RESTRICT z = static_cast<T*>(c);
  const __m256 upper = _mm256_set1_ps(static_cast<float>(std::numeric_limits<T>::max()));
  auto widen = [](const T* p) {
    const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_cvtepi32_ps(isSigned ? _mm256_cvtepi16_epi32(halves)
                                       : _mm256_cvtepu16_epi32(halves));
  };
  std::uint64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    __m256i q[2];
    for (int k = 0; k < 2; ++k) {
      q[k] = roundedQuotients<isSigned>(widen(x + i + 8 * k), widen(y + i + 8 * k), upper);
    }
    // The pack interleaves the 128-bit halves of its two sources; the
    // permutation puts the four 64-bit groups back in order.
    const __m256i packed =
        isSigned ? _mm256_packs_epi32(q[0], q[1]) : _mm256_packus_epi32(q[0], q[1]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(z + i), _mm256_permute4x64_epi64(packed, 0xD8));
  }
  const hn::CappedTag<float, 1> d1;
  for (; i < count; ++i) divideLanes<T>(d1, x + i, y + i, z + i);
}

#endif

// int32 in double lanes on every vector target, at its full width (four on
// AVX2, eight on AVX-512): the same code, half a vector of operands at a time
// and two halves a step. Both operands widen exactly; the half takes the
// sign of the quotient and the sum is truncated by the conversion to int32,
// which saturates on every target (the x86 ones clamp the upper end with a
// minimum and take the lower end from the conversion's out-of-range value,
// INT32_MIN; the portable ones test the magnitude). That saturation is the
// rule's clamp: a quotient beyond a bound gives a sum beyond it, converted
// to the bound, and the clamped quotient of the rule, the bound plus or
// minus one half, truncates to the same bound; a quotient within the bounds
// is left as the rule leaves it. No quotient is NaN (the stand-in keeps
// every divisor nonzero), and a zero of either sign gives a half of its
// sign and truncates to 0. The stand-in makes every quotient of a zero
// divisor and a dividend other than 0 at least 2^70 in magnitude, far beyond
// both bounds.
template <class DD>
HWY_INLINE hn::Vec<hn::Rebind<std::int32_t, DD>> quotients32(
    DD dd, hn::Vec<hn::Rebind<std::int32_t, DD>> a, hn::Vec<hn::Rebind<std::int32_t, DD>> b) {
  const hn::Rebind<std::int32_t, DD> di;
  const auto divisor =
      hn::Add(hn::PromoteTo(dd, b), hn::Set(dd, qzsimd::zeroDivisorStandIn<double>));
  const auto q = hn::Div(hn::PromoteTo(dd, a), divisor);
  const auto sum = hn::Add(q, hn::CopySign(hn::Set(dd, 0.5), q));
  return hn::DemoteTo(di, sum);
}

void divide32InSteps(const void* a, const void* b, void* c, std::uint64_t count) {
  const auto* HWY_RESTRICT x = static_cast<const std::int32_t*>(a);
  const auto* HWY_RESTRICT y = static_cast<const std::int32_t*>(b);
  auto* HWY_RESTRICT z = static_cast<std::int32_t*>(c);
  const hn::ScalableTag<double> dd;
  const hn::Rebind<std::int32_t, decltype(dd)> di;
  const std::size_t lanes = hn::Lanes(dd);
  std::uint64_t i = 0;
  for (; i + 2 * lanes <= count; i += 2 * lanes) {
    const auto low = quotients32(dd, hn::LoadU(di, x + i), hn::LoadU(di, y + i));
    const auto high = quotients32(dd, hn::LoadU(di, x + i + lanes), hn::LoadU(di, y + i + lanes));
    hn::StoreU(low, di, z + i);
    hn::StoreU(high, di, z + i + lanes);
  }
  const hn::CappedTag<double, 1> d1;
  const hn::Rebind<std::int32_t, decltype(d1)> di1;
  for (; i < count; ++i) {
    hn::StoreU(quotients32(d1, hn::LoadU(di1, x + i), hn::LoadU(di1, y + i)), di1, z + i);
  }
}
// The explicit-vector division of T on this target.
template <typename T>
void divideNarrow(const void* a, const void* b, void* c, std::uint64_t count) {
#if HWY_TARGET == HWY_AVX2
  if constexpr (sizeof(T) == 1) {
    divide8InSteps<T>(a, b, c, count);
  } else if constexpr (sizeof(T) == 2) {
    divide16InSteps<T>(a, b, c, count);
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
