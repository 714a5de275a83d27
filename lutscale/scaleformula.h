// The table formula of lutquot and lutprod: the index divided or multiplied
// by the factor, rounded halves upward and limited to 0..65535.
#ifndef LUTSCALE_SCALEFORMULA_H
#define LUTSCALE_SCALEFORMULA_H

#include <cstdint>

#include "lut/lookuptable.h"

namespace lutscale {

enum class Operation { divide, multiply };

// The half is added to the rounded quotient or product and the sum rounded
// again before truncation, step by step; a library rounding function would
// round some sums just below a half differently. Division by zero, NaN and
// the infinities need no case of their own: toEntry settles them, so the
// formula has no branch. scalefill.cpp takes the same steps in vectors.
template <Operation operation>
inline std::uint16_t scaleEntry(std::int32_t v, double factor) {
  const double index = static_cast<double>(v);
  double scaled;
  if constexpr (operation == Operation::divide) {
    scaled = index / factor;
  } else {
    scaled = index * factor;
  }
  return lut::toEntry(scaled + 0.5);
}

}  // namespace lutscale

#endif  // LUTSCALE_SCALEFORMULA_H
