// The division kernels of pixquot: for each class one loop that fills
// c[i] = a[i] / b[i] by the class's rule, compiled once per processor target.
// They need no host, so tests and benchmarks call them directly.
#ifndef PIXQUOT_KERNELS_H
#define PIXQUOT_KERNELS_H

#include <cstdint>
#include <vector>

#include "pixquot/classtraits.h"

namespace pixquot {

// a and b hold count operands of the class, c room for count results. A count
// of 0 touches no buffer. c must not overlap a or b; a and b may be the same.
using Kernel = void (*)(const void* a, const void* b, void* c, std::uint64_t count);

// Every kernel compiled for one processor target, indexed by class code; null
// for a code that has no division.
struct KernelSet {
  const char* target;
  Kernel byClass[classCodeLimit];
};

// The sets this processor can run, best first; the last one runs anywhere.
std::vector<const KernelSet*> supportedKernelSets();

// The best set this processor runs, chosen once, at first use.
const KernelSet& kernels();

}  // namespace pixquot

#endif  // PIXQUOT_KERNELS_H
