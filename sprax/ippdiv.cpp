// The four image division functions: the argument checks, and the kernels
// compiled once per SIMD target, of which the best the processor runs is
// picked on the first call.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "host/ippidiv.h"
#include "simd/zerodivisor.h"
#include "sprax/callrecord.h"
#include "sprax/divrows.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "sprax/ippdiv.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace sprax {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// One pass over the rows: whole vectors first, then what is left of the row
// one lane at a time through the same kernel, so that every element takes
// exactly the same arithmetic. Each kernel returns all-ones lanes where the
// divisor was zero; they are gathered here and looked at once, at the end.
template <typename T, class D, class Kernel>
HWY_INLINE bool divideRows(D d, const DivisionRows& rows, const Kernel& kernel) {
  const hn::CappedTag<hn::TFromD<D>, 1> d1;
  const hn::Rebind<std::int32_t, D> di;
  const hn::Rebind<std::int32_t, decltype(d1)> di1;
  auto zeroSeen = hn::Zero(di);
  auto zeroSeen1 = hn::Zero(di1);
  const std::size_t lanes = hn::Lanes(d);
  const std::size_t width = static_cast<std::size_t>(rows.width);
  for (int y = 0; y < rows.height; ++y) {
    const T* HWY_RESTRICT divisor = sourceRow<T>(rows.divisor, rows.divisorStep, y);
    const T* HWY_RESTRICT dividend = sourceRow<T>(rows.dividend, rows.dividendStep, y);
    T* HWY_RESTRICT quotient = destinationRow<T>(rows.quotient, rows.quotientStep, y);
    std::size_t x = 0;
    for (; x + lanes <= width; x += lanes) {
      zeroSeen = hn::Or(zeroSeen, kernel(d, divisor + x, dividend + x, quotient + x));
    }
    for (; x < width; ++x) {
      zeroSeen1 = hn::Or(zeroSeen1, kernel(d1, divisor + x, dividend + x, quotient + x));
    }
  }
  return !hn::AllFalse(di, hn::MaskFromVec(zeroSeen)) ||
         !hn::AllFalse(di1, hn::MaskFromVec(zeroSeen1));
}

// A zero divisor needs no test or select of its own: the zero-divisor
// stand-in (2^-70) is added to every divisor, so 0/0 gives 0 and any other
// dividend a quotient of magnitude 2^30 or more at every clamped scale factor,
// which the saturation turns into the maximum or, for a negative dividend, the
// minimum: exactly the zero-divisor rule. The quotient stays finite
// (65535 * 2^70 * 2^40 < 2^127) in single precision.
using qzsimd::zeroDivisorStandIn;

// Adding 1.5 * 2^23 to a float of magnitude up to 2^22 leaves exactly its
// nearest integer, ties to even, in the low bits of the sum; cheaper than a
// conversion with its overflow fix-up, which the clamped range never needs.
constexpr float roundingBias = 0x1.8p23f;

// Integer division in single precision: Ipp8u at every scale factor, the
// 16-bit types at scale factors of 0 and above. Exact: unless it is a tie, the
// quotient x = a * 2^-s / b of integers lies at least 1/(2|b| * 2^max(s,0))
// from every half integer, and the float division errs by at most
// |x| * 2^-24 (scaling by a power of two is exact). For s >= 0 that is closer
// whenever |a| < 2^23; for Ipp8u with s < 0 only |x| < 256 matters (larger
// values saturate either way), and 256 * 2^-24 < 1/(2 * 255). A tie is exact
// in float and the rounding takes it to even. The tests check every pair of
// bytes at every scale factor they use, and for each 16-bit type every divisor
// with dividends on and beside its rounding boundaries, plus random pairs.
template <typename T, bool scaled>
struct DivideSingle {
  float scale;  // 2^-scaleFactor; 1 when not scaled

  template <class DF>
  HWY_INLINE auto operator()(DF df, const T* HWY_RESTRICT divisor, const T* HWY_RESTRICT dividend,
                             T* HWY_RESTRICT quotient) const {
    const hn::Rebind<std::int32_t, DF> di;
    const hn::Rebind<T, DF> dt;
    const auto b = hn::PromoteTo(di, hn::LoadU(dt, divisor));
    const auto a = hn::PromoteTo(di, hn::LoadU(dt, dividend));
    const auto safeB = hn::Add(hn::ConvertTo(df, b), hn::Set(df, zeroDivisorStandIn<float>));
    auto q = hn::Div(hn::ConvertTo(df, a), safeB);
    if constexpr (scaled) q = hn::Mul(q, hn::Set(df, scale));
    // Saturation comes before rounding: it keeps the rounding within its range.
    q = hn::Min(q, hn::Set(df, static_cast<float>(std::numeric_limits<T>::max())));
    if constexpr (std::is_signed_v<T>) {
      q = hn::Max(q, hn::Set(df, static_cast<float>(std::numeric_limits<T>::min())));
    }
    const auto bias = hn::Set(df, roundingBias);
    const auto rounded = hn::Sub(hn::BitCast(di, hn::Add(q, bias)), hn::BitCast(di, bias));
    hn::StoreU(hn::DemoteTo(dt, rounded), dt, quotient);
    return hn::VecFromMask(di, hn::Eq(b, hn::Zero(di)));
  }
};

// The 16-bit types at negative scale factors, in double precision, where a
// single division is not close enough (a quotient near 2^16 multiplied up
// from one with a divisor near 2^16). Exact by the same argument: |x| < 2^16
// below saturation, and 2^16 * 2^-53 < 1/(2 * 2^16). Zero divisors as above.
template <typename T>
struct DivideDouble {
  double scale;  // 2^-scaleFactor

  template <class DD>
  HWY_INLINE auto operator()(DD dd, const T* HWY_RESTRICT divisor, const T* HWY_RESTRICT dividend,
                             T* HWY_RESTRICT quotient) const {
    const hn::Rebind<std::int32_t, DD> di;
    const hn::Rebind<T, DD> dt;
    const auto b = hn::PromoteTo(di, hn::LoadU(dt, divisor));
    const auto a = hn::PromoteTo(di, hn::LoadU(dt, dividend));
    const auto safeB = hn::Add(hn::PromoteTo(dd, b), hn::Set(dd, zeroDivisorStandIn<double>));
    auto q = hn::Mul(hn::Div(hn::PromoteTo(dd, a), safeB), hn::Set(dd, scale));
    q = hn::Min(hn::Max(q, hn::Set(dd, static_cast<double>(std::numeric_limits<T>::min()))),
                hn::Set(dd, static_cast<double>(std::numeric_limits<T>::max())));
    const auto rounded = hn::DemoteTo(di, hn::Round(q));  // ties to even; integral, in range
    hn::StoreU(hn::DemoteTo(dt, rounded), dt, quotient);
    return hn::VecFromMask(di, hn::Eq(b, hn::Zero(di)));
  }
};

// Ipp32f: one IEEE division per element; the processor's arithmetic gives
// the infinities, NaN and subnormal results.
struct Divide32f {
  template <class DF>
  HWY_INLINE auto operator()(DF df, const float* HWY_RESTRICT divisor,
                             const float* HWY_RESTRICT dividend,
                             float* HWY_RESTRICT quotient) const {
    const hn::Rebind<std::int32_t, DF> di;
    const auto b = hn::LoadU(df, divisor);
    hn::StoreU(hn::Div(hn::LoadU(df, dividend), b), df, quotient);
    return hn::VecFromMask(di, hn::RebindMask(di, hn::Eq(b, hn::Zero(df))));
  }
};

// The per-target entry points: true when some divisor was zero.
template <typename T>
bool divideInSingle(const DivisionRows& rows) {
  const hn::ScalableTag<float> df;
  if (rows.scaleFactor == 0) return divideRows<T>(df, rows, DivideSingle<T, false>{1.0f});
  const DivideSingle<T, true> kernel{std::ldexp(1.0f, -rows.scaleFactor)};
  return divideRows<T>(df, rows, kernel);
}

#if HWY_TARGET == HWY_AVX2
// Ipp8u at a scale factor of 0 on AVX2, 32 elements a step: the arithmetic of
// DivideSingle (the zero-divisor stand-in, the clamp, rounding by the bias),
// with four vectors of quotients narrowed by two packs and one lane
// permutation instead of four narrowing chains; the loop was bound by its
// instruction count, not by the divider. The columns past the last whole
// step go through DivideSingle itself.
bool divide8uInSteps(const DivisionRows& rows) {
  const __m256 standIn = _mm256_set1_ps(zeroDivisorStandIn<float>);
  const __m256 upper = _mm256_set1_ps(255.0f);
  const __m256 bias = _mm256_set1_ps(roundingBias);
  const __m256i biasBits = _mm256_castps_si256(bias);
  // After the packs, 32-bit group g holds quotients 4g..4g+3 of vector g % 4
  // (its first or second half by g / 4); this puts them in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i zero = _mm256_setzero_si256();
  __m256i zeroSeen = zero;
  const int whole = rows.width / 32 * 32;
  for (int y = 0; y < rows.height; ++y) {
    const Ipp8u* divisor = sourceRow<Ipp8u>(rows.divisor, rows.divisorStep, y);
    const Ipp8u* dividend = sourceRow<Ipp8u>(rows.dividend, rows.dividendStep, y);
    Ipp8u* quotient = destinationRow<Ipp8u>(rows.quotient, rows.quotientStep, y);
    for (int x = 0; x < whole; x += 32) {
      __m256i rounded[4];
      for (int k = 0; k < 4; ++k) {
        const __m256i b = _mm256_cvtepu8_epi32(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(divisor + x + 8 * k)));
        const __m256i a = _mm256_cvtepu8_epi32(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(dividend + x + 8 * k)));
        zeroSeen = _mm256_or_si256(zeroSeen, _mm256_cmpeq_epi32(b, zero));
        const __m256 safeB = _mm256_add_ps(_mm256_cvtepi32_ps(b), standIn);
        const __m256 q = _mm256_min_ps(_mm256_div_ps(_mm256_cvtepi32_ps(a), safeB), upper);
        rounded[k] = _mm256_sub_epi32(_mm256_castps_si256(_mm256_add_ps(q, bias)), biasBits);
      }
      const __m256i low = _mm256_packs_epi32(rounded[0], rounded[1]);
      const __m256i high = _mm256_packs_epi32(rounded[2], rounded[3]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(quotient + x),
                          _mm256_permutevar8x32_epi32(_mm256_packus_epi16(low, high), order));
    }
  }
  bool restZero = false;
  if (whole < rows.width) {
    DivisionRows rest = rows;
    rest.divisor = sourceRow<Ipp8u>(rows.divisor, 0, 0) + whole;
    rest.dividend = sourceRow<Ipp8u>(rows.dividend, 0, 0) + whole;
    rest.quotient = destinationRow<Ipp8u>(rows.quotient, 0, 0) + whole;
    rest.width = rows.width - whole;
    restZero =
        divideRows<Ipp8u>(hn::ScalableTag<float>(), rest, DivideSingle<std::uint8_t, false>{1.0f});
  }
  return !_mm256_testz_si256(zeroSeen, zeroSeen) || restZero;
}
#endif

bool divide8u(const DivisionRows& rows) {
#if HWY_TARGET == HWY_AVX2
  if (rows.scaleFactor == 0) return divide8uInSteps(rows);
#endif
  return divideInSingle<std::uint8_t>(rows);
}

template <typename T>
bool divide16(const DivisionRows& rows) {
  if (rows.scaleFactor >= 0) return divideInSingle<T>(rows);
  const DivideDouble<T> kernel{std::ldexp(1.0, -rows.scaleFactor)};
  return divideRows<T>(hn::ScalableTag<double>(), rows, kernel);
}

bool divide16u(const DivisionRows& rows) { return divide16<std::uint16_t>(rows); }
bool divide16s(const DivisionRows& rows) { return divide16<std::int16_t>(rows); }

bool divide32f(const DivisionRows& rows) {
  return divideRows<float>(hn::ScalableTag<float>(), rows, Divide32f());
}

}  // namespace HWY_NAMESPACE
}  // namespace sprax
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace sprax {

HWY_EXPORT(divide8u);
HWY_EXPORT(divide16u);
HWY_EXPORT(divide16s);
HWY_EXPORT(divide32f);

namespace {

// Beyond this the results of the integer functions no longer change: from a
// scale factor of 17 every 16-bit quotient rounds to 0, and from -32 every
// one that is not zero saturates (1/65535 * 2^32 > 65535). Clamping keeps the
// power-of-two scale exact and finite in single precision.
constexpr int scaleLimit = 40;

using RowKernel = bool (*)(const DivisionRows&);

// One image division: the checks, in this order: pointers, size, steps, the
// first failure winning and nothing written; then every row through the
// kernel, which tells whether it met a zero divisor.
IppStatus divideImage(RowKernel kernel, const void* src1, int src1Step, const void* src2,
                      int src2Step, void* dst, int dstStep, IppiSize roiSize, int scaleFactor) {
  if (src1 == nullptr || src2 == nullptr || dst == nullptr) return ippStsNullPtrErr;
  if (roiSize.width <= 0 || roiSize.height <= 0) return ippStsSizeErr;
  if (src1Step <= 0 || src2Step <= 0 || dstStep <= 0) return ippStsStepErr;
  const DivisionRows rows{src1,
                          src1Step,
                          src2,
                          src2Step,
                          dst,
                          dstStep,
                          roiSize.width,
                          roiSize.height,
                          std::clamp(scaleFactor, -scaleLimit, scaleLimit)};
  return kernel(rows) ? ippStsDivByZero : ippStsNoErr;
}

}  // namespace
}  // namespace sprax

extern "C" {

IppStatus ippiDiv_8u_C1RSfs(const Ipp8u* pSrc1, int src1Step, const Ipp8u* pSrc2, int src2Step,
                            Ipp8u* pDst, int dstStep, IppiSize roiSize, int scaleFactor) {
  sprax::noteCall(__func__);
  return sprax::divideImage(HWY_DYNAMIC_DISPATCH(sprax::divide8u), pSrc1, src1Step, pSrc2, src2Step,
                            pDst, dstStep, roiSize, scaleFactor);
}

IppStatus ippiDiv_16u_C1RSfs(const Ipp16u* pSrc1, int src1Step, const Ipp16u* pSrc2, int src2Step,
                             Ipp16u* pDst, int dstStep, IppiSize roiSize, int scaleFactor) {
  sprax::noteCall(__func__);
  return sprax::divideImage(HWY_DYNAMIC_DISPATCH(sprax::divide16u), pSrc1, src1Step, pSrc2,
                            src2Step, pDst, dstStep, roiSize, scaleFactor);
}

IppStatus ippiDiv_16s_C1RSfs(const Ipp16s* pSrc1, int src1Step, const Ipp16s* pSrc2, int src2Step,
                             Ipp16s* pDst, int dstStep, IppiSize roiSize, int scaleFactor) {
  sprax::noteCall(__func__);
  return sprax::divideImage(HWY_DYNAMIC_DISPATCH(sprax::divide16s), pSrc1, src1Step, pSrc2,
                            src2Step, pDst, dstStep, roiSize, scaleFactor);
}

IppStatus ippiDiv_32f_C1R(const Ipp32f* pSrc1, int src1Step, const Ipp32f* pSrc2, int src2Step,
                          Ipp32f* pDst, int dstStep, IppiSize roiSize) {
  sprax::noteCall(__func__);
  return sprax::divideImage(HWY_DYNAMIC_DISPATCH(sprax::divide32f), pSrc1, src1Step, pSrc2,
                            src2Step, pDst, dstStep, roiSize, 0);
}

}  // extern "C"
#endif  // HWY_ONCE
