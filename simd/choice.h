// The run-time choice of a function compiled once per Highway target, for code
// that must not load Highway's library: its dispatch lives there, and loading
// it costs every process about 5 ms (it times its clock as it loads). The
// lookup-table modules, which a process may load alone, choose so; the
// processor is asked what it runs as Highway asks it.
#ifndef QZ_SIMD_CHOICE_H
#define QZ_SIMD_CHOICE_H

#include <array>
#include <cstdint>
#include <initializer_list>

#include "hwy/highway.h"

#if HWY_ARCH_X86
#include <cpuid.h>
#endif

namespace qzsimd {

// Whether this processor, and the system for its vector registers, runs code
// compiled for the target (a Highway target bit): the instruction groups
// Highway's own dispatch requires of each x86 target, and the registers'
// state saved by the system (AVX and AVX-512 state in XCR0). The portable
// targets run everywhere; any other target only where the build's own
// baseline is that target.
inline bool processorRuns(std::int64_t target) {
  if (target == HWY_SCALAR || target == HWY_EMU128 || target == HWY_STATIC_TARGET) return true;
#if HWY_ARCH_X86
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const unsigned basicC = c;
  const unsigned basicD = d;
  auto has = [](unsigned reg, std::initializer_list<int> bits) {
    for (int bit : bits) {
      if ((reg >> bit & 1u) == 0) return false;
    }
    return true;
  };
  // SSE, SSE2 in EDX; SSE3, SSSE3 in ECX.
  const bool ssse3 = has(basicD, {25, 26}) && has(basicC, {0, 9});
  // SSE4.1, SSE4.2, PCLMULQDQ, AES.
  const bool sse4 = ssse3 && has(basicC, {19, 20, 1, 25});
  if (target == HWY_SSSE3) return ssse3;
  if (target == HWY_SSE4) return sse4;

  unsigned extendedC = 0;
  if (__get_cpuid(0x80000001u, &a, &b, &c, &d)) extendedC = c;
  unsigned leaf7B = 0, leaf7C = 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    leaf7B = b;
    leaf7C = c;
  }
  // The system saves the registers' upper parts only where it says so.
  std::uint64_t savedState = 0;
  if (has(basicC, {27})) {  // OSXSAVE
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    savedState = (std::uint64_t{high} << 32) | low;
  }
  // AVX, FMA, F16C; BMI1, AVX2, BMI2; LZCNT; the AVX state.
  const bool avx2 = sse4 && has(basicC, {28, 12, 29}) && has(leaf7B, {3, 5, 8}) &&
                    has(extendedC, {5}) && (savedState & 0x6) == 0x6;
  // AVX-512 F, DQ, BW, VL; the opmask and upper register state.
  const bool avx3 = avx2 && has(leaf7B, {16, 17, 30, 31}) && (savedState & 0xE0) == 0xE0;
  // VBMI, VBMI2, VAES, VPCLMULQDQ, VNNI, BITALG, VPOPCNTDQ.
  const bool avx3dl = avx3 && has(leaf7C, {1, 6, 9, 10, 11, 12, 14});
  if (target == HWY_AVX2) return avx2;
  if (target == HWY_AVX3) return avx3;
  if (target == HWY_AVX3_DL) return avx3dl;
#endif
  return false;
}

// One compiled copy of a function: the target it was compiled for, and the
// function, null where the target is not compiled.
template <class Function>
struct Copy {
  std::int64_t target;
  Function function;
};

// The copies QZSIMD_COPIES lists.
template <class Function>
using Copies = std::array<Copy<Function>, 6>;

// The target of the copy that runs on every processor: the portable one
// where it is compiled, else the build's baseline.
#if HWY_TARGETS & HWY_EMU128
inline constexpr std::int64_t fallbackTarget = HWY_EMU128;
#elif HWY_TARGETS & HWY_SCALAR
inline constexpr std::int64_t fallbackTarget = HWY_SCALAR;
#else
inline constexpr std::int64_t fallbackTarget = HWY_STATIC_TARGET;
#endif

// The first copy, of copies listed best first, that is compiled and runs on
// this processor; the last, the fallback, always does.
template <class Function>
const Copy<Function>& bestCopy(const Copies<Function>& copies) {
  for (const Copy<Function>& copy : copies) {
    if (copy.function != nullptr && processorRuns(copy.target)) return copy;
  }
  return copies.back();
}

}  // namespace qzsimd

// The copies of NAME, a function that foreach_target.h compiles in
// HWY_NAMESPACE within the current namespace, best first: the x86 targets,
// then the fallback (HWY_EXPORT's list without its dispatcher), as the
// initialiser of qzsimd::Copies.
// clang-format off
#define QZSIMD_COPIES(NAME)                 \
  {{{HWY_AVX3_DL, HWY_CHOOSE_AVX3_DL(NAME)}, \
    {HWY_AVX3, HWY_CHOOSE_AVX3(NAME)},       \
    {HWY_AVX2, HWY_CHOOSE_AVX2(NAME)},       \
    {HWY_SSE4, HWY_CHOOSE_SSE4(NAME)},       \
    {HWY_SSSE3, HWY_CHOOSE_SSSE3(NAME)},     \
    {qzsimd::fallbackTarget, HWY_CHOOSE_FALLBACK(NAME)}}}
// clang-format on

#endif  // QZ_SIMD_CHOICE_H
