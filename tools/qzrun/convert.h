// Class conversion of whole arrays, for a file argument with a class prefix
// (uint16:raw.png, single:raw16.png, double:a.npy).
#ifndef QZRUN_CONVERT_H
#define QZRUN_CONVERT_H

#include <string>

#include "qzembed/embedding.h"

namespace qzrun {

// The array in class target, by the host's rules: to an integer class,
// values are rounded half away from zero and saturated to the class's range,
// NaN becoming 0; to single, rounded to nearest (beyond its range, to
// infinity); to logical, nonzero becomes 1 (NaN is refused). Complex parts
// are converted alike. Throws UsageError, saying why, for a class that
// cannot be converted; the caller names the array.
qz::ArrayPtr convertArray(const qzArray* array, qzClassID target);

}  // namespace qzrun

#endif  // QZRUN_CONVERT_H
