// The zero-divisor stand-in of the branch-free integer divisions, shared by
// pixquot's kernels and the wrapper stand-in's image functions.
#ifndef QZ_SIMD_ZERODIVISOR_H
#define QZ_SIMD_ZERODIVISOR_H

namespace qzsimd {

// Added to every divisor in place of a test for zero. It leaves any integer
// divisor of magnitude 1 or more as it is (it lies far below half a unit in
// the last place of 1, in single precision as in double) and turns 0 into
// 2^-70. So 0/0 gives 0, and any other integer dividend a quotient of
// magnitude 2^70 (times the division's scale) or more, which the saturation
// after it turns into the maximum or, for a negative dividend, the minimum:
// the zero-divisor rule, with neither a branch nor a select. Each user states
// why its quotients stay beyond its bounds and finite.
template <typename F>
inline constexpr F zeroDivisorStandIn = F(0x1p-70);

}  // namespace qzsimd

#endif  // QZ_SIMD_ZERODIVISOR_H
