// The SIMD targets the image functions are compiled for. Included before any
// Highway header by the library and by its tests, so both see the same set.
#ifndef SPRAX_SIMDTARGETS_H
#define SPRAX_SIMDTARGETS_H

// AVX-512 is left out: every compiled target has to pass the tests on the
// machines that build this library, and they have AVX2 at most. What stays:
// AVX2, SSE4, SSSE3 and the portable scalar fallback.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_AVX3 | HWY_AVX3_DL)
#endif

#endif  // SPRAX_SIMDTARGETS_H
