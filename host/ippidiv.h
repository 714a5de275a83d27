// The image division functions the acceleration wrapper may hand out: their
// element types, region size, status codes and signatures, declared once for
// the wrapper that defines them and the modules that call them.
#ifndef QZ_HOST_IPPIDIV_H
#define QZ_HOST_IPPIDIV_H

#include <cstdint>

#ifndef SPRAX_API
#define SPRAX_API __attribute__((visibility("default")))
#endif

using Ipp8u = std::uint8_t;
using Ipp16u = std::uint16_t;
using Ipp16s = std::int16_t;
using Ipp32f = float;

// 0 success, negative an error, positive a warning.
using IppStatus = std::int32_t;

// A region of interest: elements per row and number of rows.
struct IppiSize {
  int width;
  int height;
};

inline constexpr IppStatus ippStsNoErr = 0;
inline constexpr IppStatus ippStsDivByZero = 6;  // warning: some divisor was zero
inline constexpr IppStatus ippStsSizeErr = -6;
inline constexpr IppStatus ippStsNullPtrErr = -8;
inline constexpr IppStatus ippStsStepErr = -14;

// Each function writes pDst = pSrc2 / pSrc1 over roiSize.height rows of
// roiSize.width elements: the FIRST source holds the divisors. Every row of
// each image starts its own step (in bytes) after the previous one; bytes
// between the end of a row and the next row are neither read nor written.
// Row starts must be aligned to the element size; the destination must not
// overlap either source.
//
// Integer functions: the exact quotient times 2^-scaleFactor, rounded to the
// nearest integer with ties to even and saturated to the type's range. A
// negative scaleFactor multiplies by 2^-scaleFactor. A zero divisor gives 0
// for a zero dividend and otherwise the type's maximum (Ipp8u, Ipp16u), or
// the maximum or minimum by the dividend's sign (Ipp16s), whatever the scale
// factor. The float function follows IEEE arithmetic (x/0 is an infinity of
// the quotient's sign, 0/0 NaN) with subnormal results kept.
//
// Status, with the checks made in this order and the first failure winning:
//   ippStsNullPtrErr  a source or the destination is null
//   ippStsSizeErr     width or height is 0 or less
//   ippStsStepErr     a step is 0 or less
// Nothing is written after an error. Otherwise every element is written and
// the status is ippStsDivByZero when any divisor was zero (-0.0 included for
// the float function), else ippStsNoErr.
//
// C linkage and these exact names: the wrapper exports them, and hands their
// addresses out by name (QxSprax::getMethodPointer). A module reaches them
// only through the wrapper, converting each address to its type below.
extern "C" {

SPRAX_API IppStatus ippiDiv_8u_C1RSfs(const Ipp8u* pSrc1, int src1Step, const Ipp8u* pSrc2,
                                      int src2Step, Ipp8u* pDst, int dstStep, IppiSize roiSize,
                                      int scaleFactor);
SPRAX_API IppStatus ippiDiv_16u_C1RSfs(const Ipp16u* pSrc1, int src1Step, const Ipp16u* pSrc2,
                                       int src2Step, Ipp16u* pDst, int dstStep, IppiSize roiSize,
                                       int scaleFactor);
SPRAX_API IppStatus ippiDiv_16s_C1RSfs(const Ipp16s* pSrc1, int src1Step, const Ipp16s* pSrc2,
                                       int src2Step, Ipp16s* pDst, int dstStep, IppiSize roiSize,
                                       int scaleFactor);
SPRAX_API IppStatus ippiDiv_32f_C1R(const Ipp32f* pSrc1, int src1Step, const Ipp32f* pSrc2,
                                    int src2Step, Ipp32f* pDst, int dstStep, IppiSize roiSize);

}  // extern "C"

// The function-pointer types of the four, taken from the declarations above so
// that they cannot drift from what the wrapper defines.
using Div8uFunction = decltype(&ippiDiv_8u_C1RSfs);
using Div16uFunction = decltype(&ippiDiv_16u_C1RSfs);
using Div16sFunction = decltype(&ippiDiv_16s_C1RSfs);
using Div32fFunction = decltype(&ippiDiv_32f_C1R);

#endif  // QZ_HOST_IPPIDIV_H
