// Test support for the Highway code: a test body run once per processor
// target compiled in that this machine has, with Highway's run-time dispatch
// forced to it, in this process and in every module it loads (they share
// Highway's choice). Tests that include it link qz::simd.
#ifndef QZ_TESTS_EVERYTARGET_H
#define QZ_TESTS_EVERYTARGET_H

#include <gtest/gtest.h>
#include <hwy/targets.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstdint>
#include <string>

namespace qztest {

template <class Body>
void onEveryTarget(const Body& body) {
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    SCOPED_TRACE(std::string("target ") + hwy::TargetName(target));
    hwy::SetSupportedTargetsForTest(target);
    body();
  }
  hwy::SetSupportedTargetsForTest(0);
}

// The best target Highway's dispatch can choose on this processor, asked of
// the processor itself, independently of Highway: AVX-512 with the Ice Lake
// extensions, AVX-512, AVX2 (with the FMA and BMI2 it needs too); 0 where
// none of them is there, or off x86.
inline std::int64_t bestTargetOfThisProcessor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                    __builtin_cpu_supports("bmi2");
  const bool avx3 = avx2 && __builtin_cpu_supports("avx512f") &&
                    __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                    __builtin_cpu_supports("avx512bw");
  bool avx3dl = false;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (avx3 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    // VBMI, VBMI2, VAES, VPCLMULQDQ, VNNI, BITALG and VPOPCNTDQ, in ECX.
    constexpr unsigned needed =
        (1u << 1) | (1u << 6) | (1u << 9) | (1u << 10) | (1u << 11) | (1u << 12) | (1u << 14);
    avx3dl = (c & needed) == needed;
  }
  if (avx3dl) return HWY_AVX3_DL;
  if (avx3) return HWY_AVX3;
  if (avx2) return HWY_AVX2;
#endif
  return 0;
}

}  // namespace qztest

#endif  // QZ_TESTS_EVERYTARGET_H
