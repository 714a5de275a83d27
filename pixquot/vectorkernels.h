// The saturating division of the 8- and 16-bit classes written out in
// explicit vectors (Highway) for the processor targets that have them; the
// kernel tables take these in place of the compiler's loops.
#ifndef PIXQUOT_VECTORKERNELS_H
#define PIXQUOT_VECTORKERNELS_H

#include <cstdint>

namespace pixquot {

// c[i] = a[i] / b[i] by the saturating rule, for count elements of the type.
using VectorKernel = void (*)(const void* a, const void* b, void* c, std::uint64_t count);

struct VectorKernels {
  VectorKernel int8;
  VectorKernel uint8;
  VectorKernel int16;
  VectorKernel uint16;
};

// The kernels compiled for AVX2; null when this build has none.
const VectorKernels* avx2VectorKernels();

}  // namespace pixquot

#endif  // PIXQUOT_VECTORKERNELS_H
