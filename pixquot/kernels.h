// The division kernels of pixquot: for each class one loop that fills
// c[i] = a[i] / b[i] by the class's rule, compiled once per processor target.
// They need no host, so tests and benchmarks call them directly.
#ifndef PIXQUOT_KERNELS_H
#define PIXQUOT_KERNELS_H

#include <cstdint>

#include "pixquot/classtraits.h"

namespace pixquot {

// a and b hold count operands of the class, c room for count results. A count
// of 0 touches no buffer. c must not overlap a or b; a and b may be the same.
using Kernel = void (*)(const void* a, const void* b, void* c, std::uint64_t count);

// Every kernel compiled for one processor target, indexed by class code; null
// for a code that has no division.
struct KernelSet {
  std::int64_t target;  // the Highway target bit it was compiled for
  Kernel byClass[classCodeLimit];
};

// The set of the best target this processor runs, as Highway's run-time
// dispatch chooses it: once, at the first call, until a test chooses another
// (hwy::SetSupportedTargetsForTest).
const KernelSet& kernels();

}  // namespace pixquot

#endif  // PIXQUOT_KERNELS_H
