// The division loops and the table of them, compiled once per processor
// target through Highway's foreach_target, and the run-time choice of the
// table. Each loop is one scalar rule written branch-free, which the compiler
// vectorises for the target it is compiled for. Where explicit vectors do
// better (vectorkernels-inl.h), the table takes those instead.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pixquot/kernels.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "hwy/highway.h"
#include "pixquot/kernels.h"
#include "pixquot/vectorkernels-inl.h"
#include "simd/zerodivisor.h"

HWY_BEFORE_NAMESPACE();
namespace pixquot {
namespace HWY_NAMESPACE {

// The arithmetic type of an integer quotient. 32-bit operands are divided in
// double precision. 8- and 16-bit operands are divided in single precision,
// which gives the same results: the exact quotient a/b of such operands lies
// at least 1/(2|b|) from the nearest rounding boundary (a half-integer) unless
// it lies on one, while the single quotient strays from it by at most
// 2^-8/|b| and adding one half by at most 2^-8/|b| + 2^-25 more. Quotients on
// a boundary, and the bounds of the type, are exact in single precision. The
// tests check every pair of 8-bit and of 16-bit operands. A single division
// costs less than half a double one and fills twice the lanes.
template <typename T>
using Quotient = std::conditional_t<(sizeof(T) <= 2), float, double>;

// Building blocks of the saturating rule. They write through a pointer to the
// destination and are always inlined, so the loops that use them stay free of
// calls and branches.
template <typename T>
HWY_INLINE void typeMax(T* dst) {
  *dst = std::numeric_limits<T>::max();
}

template <typename T>
HWY_INLINE void typeMin(T* dst) {
  *dst = std::numeric_limits<T>::min();
}

// Exact widening of an operand to the arithmetic type.
template <typename F, typename T>
HWY_INLINE F widen(T v) {
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    // Vector units before AVX-512 convert only signed 32-bit integers: the
    // operand is moved down by 2^31 into that range and moved back exactly.
    return static_cast<F>(static_cast<std::int32_t>(v ^ 0x80000000u)) + F(2147483648.0);
  } else {
    return static_cast<F>(v);
  }
}

// Truncation toward zero of a value that lies within the range of T.
template <typename T, typename F>
HWY_INLINE T truncateToType(F x) {
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    // The value may exceed the 32-bit signed range, and vector units before
    // AVX-512 convert only to that range: the upper half is moved down by
    // 2^31 (exactly, since x then lies within [2^31, 2^32)), converted, and
    // the top bit put back. Both selects stay in double lanes.
    const F top = x >= F(2147483648.0) ? F(2147483648.0) : F(0);
    const auto low = static_cast<std::uint32_t>(static_cast<std::int32_t>(x - top));
    const auto high = static_cast<std::uint32_t>(static_cast<std::int32_t>(top * F(0.5))) << 1;
    return low | high;
  } else {
    // Every other result fits a 32-bit signed integer, whose low bits are the
    // result.
    return static_cast<T>(static_cast<std::int32_t>(x));
  }
}

// Rounds half away from zero: x + 0.5 above zero, x - 0.5 below, truncated.
// Zero of either sign gives 0 either way. The half takes the sign of x by a
// bit operation rather than a comparison, which keeps the loop free of masks.
template <typename T, typename F>
HWY_INLINE void roundToType(T* dst, F x) {
  const F half = std::is_signed_v<T> ? std::copysign(F(0.5), x) : F(0.5);
  *dst = truncateToType<T>(x + half);
}

// hi above hi, lo below lo, x rounded in between. A clamped value rounds to
// the bound itself, so min and max followed by rounding give the same.
template <typename T, typename F>
HWY_INLINE void clampRound(T* dst, F x, T lo, T hi) {
  const F upper = static_cast<F>(hi);
  const F lower = static_cast<F>(lo);
  x = x > upper ? upper : x;
  // A quotient of unsigned operands is never below 0, as roundToType also
  // takes for granted; the compiler cannot see that, so the lower test, which
  // could never apply, is left out for them rather than paid for in every lane.
  if constexpr (std::is_signed_v<T>) x = x < lower ? lower : x;
  roundToType(dst, x);
}

template <typename T, typename F>
HWY_INLINE void saturateToType(T* dst, F x) {
  T lo;
  T hi;
  typeMin(&lo);
  typeMax(&hi);
  clampRound(dst, x, lo, hi);
}

// The zero-divisor stand-in gives a quotient of magnitude 2^70 or more for a
// zero divisor and any dividend but 0, beyond the bounds of every class; it
// stays finite in single precision (2^16 * 2^70 < 2^128).
template <typename T>
HWY_INLINE void saturatingLoop(const T* HWY_RESTRICT a, const T* HWY_RESTRICT b, T* HWY_RESTRICT c,
                               std::uint64_t count) {
  using F = Quotient<T>;
  for (std::uint64_t i = 0; i < count; ++i) {
    const F quotient = widen<F>(a[i]) / (widen<F>(b[i]) + qzsimd::zeroDivisorStandIn<F>);
    saturateToType(&c[i], quotient);
  }
}

template <typename In, typename Out>
HWY_INLINE void floatingLoop(const In* HWY_RESTRICT a, const In* HWY_RESTRICT b,
                             Out* HWY_RESTRICT c, std::uint64_t count) {
  // For single operands the compiler narrows (float)((double)a / (double)b) to
  // one single division: double has more than twice the precision of single,
  // so rounding the double quotient again cannot differ from rounding the
  // exact one.
  for (std::uint64_t i = 0; i < count; ++i) {
    c[i] = static_cast<Out>(static_cast<double>(a[i]) / static_cast<double>(b[i]));
  }
}

// One function per class; the loop is inlined into it, so each is compiled,
// and vectorised, for this target alone.
template <typename Class>
void divideClass(const void* a, const void* b, void* c, std::uint64_t count) {
  using Operand = typename Class::operand;
  using Result = typename Class::result;
  if constexpr (Class::rule == Rule::saturating) {
    saturatingLoop(static_cast<const Operand*>(a), static_cast<const Operand*>(b),
                   static_cast<Result*>(c), count);
  } else {
    floatingLoop(static_cast<const Operand*>(a), static_cast<const Operand*>(b),
                 static_cast<Result*>(c), count);
  }
}

// Whether the table takes the explicit-vector kernel for the class: the 8-
// and 16-bit saturating classes on AVX2, where the compiler's loops widen and
// narrow through long chains of shuffles and ran 1.2 to 1.45 times slower.
// Elsewhere the compiler's loops stay: on SSSE3, which lacks a truncating
// round and the widening moves, the explicit vectors ran 1.7 to 3.3 times
// slower, and on SSE4 they gained nothing measurable.
template <typename Class>
constexpr bool inExplicitVectors() {
  return HWY_TARGET == HWY_AVX2 && Class::rule == Rule::saturating &&
         sizeof(typename Class::operand) <= 2;
}

// int32 on every target with vector registers, AVX-512 included: the
// compiler's loop clamps by a compare and a blend for each bound (and widens
// through shuffles before SSE4), where the explicit kernel lets the
// saturating conversion clamp. On one megapixel, one core, it ran 1.2 times
// faster on SSE4 and 1.5 times on SSSE3, and as fast on AVX2 as the kernel
// it replaced there, which did the clamp in two more instructions. The
// portable targets emulate each vector operation element by element, where
// the compiler's loop ran twice as fast.
template <typename Class>
constexpr bool int32InExplicitVectors() {
  return Class::code == qzINT32_CLASS && HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128;
}

template <typename Class>
constexpr Kernel kernelFor() {
  if constexpr (int32InExplicitVectors<Class>()) return &divide32InSteps;
  if constexpr (inExplicitVectors<Class>()) {
    return &divideNarrow<typename Class::operand>;
  } else {
    return &divideClass<Class>;
  }
}

constexpr KernelSet makeSet() {
  KernelSet set{HWY_TARGET, {}};
  forEachClass(DivisionClasses{}, [&set](auto cls) {
    using Class = decltype(cls);
    set.byClass[Class::code] = kernelFor<Class>();
  });
  return set;
}

// The table of this target, built at compile time.
const KernelSet& targetKernels() {
  static constexpr KernelSet set = makeSet();
  return set;
}

}  // namespace HWY_NAMESPACE
}  // namespace pixquot
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace pixquot {

HWY_EXPORT(targetKernels);

const KernelSet& kernels() { return HWY_DYNAMIC_DISPATCH(targetKernels)(); }

}  // namespace pixquot
#endif  // HWY_ONCE
