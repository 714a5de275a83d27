// The table formula of lutcurve: the input range carried onto the output
// range along a power curve, clamped at the input ends, limited to 0..65535.
#ifndef LUTCURVE_CURVEFORMULA_H
#define LUTCURVE_CURVEFORMULA_H

#include <cmath>
#include <cstdint>

#include "lut/lookuptable.h"

namespace lutcurve {

// The five values of a curve, in argument order, and what a rebuild derives
// from them alone.
struct Curve {
  double inputLow;
  double inputHigh;
  double outputLow;
  double outputHigh;
  double gamma;
  double inRange;
  double outRange;
  std::uint16_t lowEntry;   // of every index below inputLow (or all, when it is NaN)
  std::uint16_t highEntry;  // of every index above inputHigh
};

// The curve at an input already clamped to the input range. Each operation is
// rounded to double on its own: the product is not fused with the sum.
inline std::uint16_t curveAt(double x, const Curve& curve) {
  const double t = (x - curve.inputLow) / curve.inRange;
  const double q = std::pow(t, curve.gamma);
  const double y = q * curve.outRange + curve.outputLow;
  return lut::toEntry(y);
}

inline Curve prepareCurve(const double* p) {
  Curve curve{p[0], p[1], p[2], p[3], p[4], p[1] - p[0], p[3] - p[2], 0, 0};
  // Every index below the range is clamped to inputLow and every one above
  // to inputHigh, so those entries are computed once, by the same steps.
  curve.lowEntry = curveAt(curve.inputLow, curve);
  curve.highEntry = curveAt(curve.inputHigh, curve);
  return curve;
}

// The low end is tested first and fails for a NaN inputLow; the high test is
// strict, which changes nothing, since an index equal to inputHigh is inputHigh.
inline std::uint16_t curveEntry(std::int32_t v, const Curve& curve) {
  const double x = static_cast<double>(v);
  if (!(x >= curve.inputLow)) return curve.lowEntry;
  if (x > curve.inputHigh) return curve.highEntry;
  return curveAt(x, curve);
}

}  // namespace lutcurve

#endif  // LUTCURVE_CURVEFORMULA_H
