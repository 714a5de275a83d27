// The plain table fills the benchmark sets beside the modules' vector fills.
#ifndef QZ_BENCH_PLAINFILL_H
#define QZ_BENCH_PLAINFILL_H

#include <cstdint>

#include "lutscale/scaleformula.h"

namespace qzbench {

// entries[v] = scaleEntry<operation>(v, factor) for every v, the baseline's
// loop.
template <lutscale::Operation operation>
void plainFill(std::uint16_t* entries, double factor);

#if defined(__x86_64__) || defined(__i386__)
// The same loop compiled for AVX2; the processor must have it.
template <lutscale::Operation operation>
[[gnu::target("avx2")]] void plainFillAvx2(std::uint16_t* entries, double factor);
#endif

}  // namespace qzbench

#endif  // QZ_BENCH_PLAINFILL_H
