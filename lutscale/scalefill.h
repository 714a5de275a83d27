// The table fill of lutquot and lutprod: scaleEntry for every index, in the
// widest vectors this processor has. No SIMD types here, so the modules and
// the tests include it as they are compiled.
#ifndef LUTSCALE_SCALEFILL_H
#define LUTSCALE_SCALEFILL_H

#include <cstdint>

#include "lutscale/scaleformula.h"
#include "simd/choice.h"

namespace lutscale {

using Fill = void (*)(std::uint16_t* entries, double factor);

// Every copy of the fill, one per target in the order simd/choice.h lists
// them, best first; a copy of a target that is not compiled is null.
template <Operation operation>
const qzsimd::Copies<Fill>& fillCopies();

// Fills lut::tableSize entries by scaleEntry<operation>(v, factor) with the
// best copy this processor runs, chosen at the first call.
template <Operation operation>
void fillTable(std::uint16_t* entries, double factor) {
  static const Fill best = qzsimd::bestCopy(fillCopies<operation>()).function;
  best(entries, factor);
}

}  // namespace lutscale

#endif  // LUTSCALE_SCALEFILL_H
