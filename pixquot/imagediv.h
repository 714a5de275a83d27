// The image division functions the acceleration wrapper may hand out: their
// signatures and the one status that is no more than a warning.
#ifndef PIXQUOT_IMAGEDIV_H
#define PIXQUOT_IMAGEDIV_H

#include <cstdint>

#include "host/qxsprax.h"

namespace pixquot {

// Width and height of the region an image function works on.
struct IppiSize {
  int width;
  int height;
};

// Each divides its second source by its first into the destination; the steps
// are row lengths in bytes. The integer ones scale the quotient by
// 2^-scaleFactor.
using Div8uFunction = IppStatus (*)(const std::uint8_t* pSrc1, int src1Step,
                                    const std::uint8_t* pSrc2, int src2Step, std::uint8_t* pDst,
                                    int dstStep, IppiSize roiSize, int scaleFactor);
using Div16uFunction = IppStatus (*)(const std::uint16_t* pSrc1, int src1Step,
                                     const std::uint16_t* pSrc2, int src2Step, std::uint16_t* pDst,
                                     int dstStep, IppiSize roiSize, int scaleFactor);
using Div16sFunction = IppStatus (*)(const std::int16_t* pSrc1, int src1Step,
                                     const std::int16_t* pSrc2, int src2Step, std::int16_t* pDst,
                                     int dstStep, IppiSize roiSize, int scaleFactor);
using Div32fFunction = IppStatus (*)(const float* pSrc1, int src1Step, const float* pSrc2,
                                     int src2Step, float* pDst, int dstStep, IppiSize roiSize);

// Returned when some divisor was zero; the values written for those stand.
inline constexpr IppStatus divByZeroStatus = 6;

}  // namespace pixquot

#endif  // PIXQUOT_IMAGEDIV_H
