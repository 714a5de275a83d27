// The division loops and the tables of them, one table per processor target.
// Each loop is one scalar rule written branch-free, which the compiler
// vectorises; the target attribute makes it do so once for each target. The
// AVX2 table takes its 8- and 16-bit saturating kernels from vectorkernels.cpp.
#include "pixquot/kernels.h"

#include "pixquot/vectorkernels.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace pixquot {
namespace {

#define PIXQUOT_INLINE inline __attribute__((always_inline))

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
PIXQUOT_INLINE void typeMax(T* dst) {
  *dst = std::numeric_limits<T>::max();
}

template <typename T>
PIXQUOT_INLINE void typeMin(T* dst) {
  *dst = std::numeric_limits<T>::min();
}

// Exact widening of an operand to the arithmetic type.
template <typename F, typename T>
PIXQUOT_INLINE F widen(T v) {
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
PIXQUOT_INLINE T truncateToType(F x) {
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
PIXQUOT_INLINE void roundToType(T* dst, F x) {
  const F half = std::is_signed_v<T> ? std::copysign(F(0.5), x) : F(0.5);
  *dst = truncateToType<T>(x + half);
}

// hi above hi, lo below lo, x rounded in between. A clamped value rounds to
// the bound itself, so min and max followed by rounding give the same.
template <typename T, typename F>
PIXQUOT_INLINE void clampRound(T* dst, F x, T lo, T hi) {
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
PIXQUOT_INLINE void saturateToType(T* dst, F x) {
  T lo;
  T hi;
  typeMin(&lo);
  typeMax(&hi);
  clampRound(dst, x, lo, hi);
}

// Added to every divisor in place of a test for zero. It leaves any integer
// divisor of magnitude 1 or more as it is (it lies far below half a unit in
// the last place of 1, in single precision as in double) and turns 0 into
// 2^-70. So 0/0 gives 0, and any other dividend a quotient of magnitude 2^70
// or more, beyond both bounds, which the saturation turns into the maximum or,
// for a negative dividend, the minimum: the zero-divisor rule. The quotient
// stays finite in single precision (2^16 * 2^70 < 2^128).
template <typename F>
constexpr F zeroDivisorStandIn = F(0x1p-70);

template <typename T>
PIXQUOT_INLINE void saturatingLoop(const T* __restrict a, const T* __restrict b, T* __restrict c,
                                   std::uint64_t count) {
  using F = Quotient<T>;
  for (std::uint64_t i = 0; i < count; ++i) {
    const F quotient = widen<F>(a[i]) / (widen<F>(b[i]) + zeroDivisorStandIn<F>);
    saturateToType(&c[i], quotient);
  }
}

template <typename In, typename Out>
PIXQUOT_INLINE void floatingLoop(const In* __restrict a, const In* __restrict b, Out* __restrict c,
                                 std::uint64_t count) {
  // For single operands the compiler narrows (float)((double)a / (double)b) to
  // one single division: double has more than twice the precision of single,
  // so rounding the double quotient again cannot differ from rounding the
  // exact one.
  for (std::uint64_t i = 0; i < count; ++i) {
    c[i] = static_cast<Out>(static_cast<double>(a[i]) / static_cast<double>(b[i]));
  }
}

template <typename Class>
PIXQUOT_INLINE void divideClass(const void* a, const void* b, void* c, std::uint64_t count) {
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

// One instance of every loop per target. The loops are inlined into these
// functions, so each is compiled, and vectorised, for its target alone.
struct Baseline {
  template <typename Class>
  static void divide(const void* a, const void* b, void* c, std::uint64_t count) {
    divideClass<Class>(a, b, c, count);
  }
};

struct Avx2 {
  template <typename Class>
  __attribute__((target("avx2"))) static void divide(const void* a, const void* b, void* c,
                                                     std::uint64_t count) {
    divideClass<Class>(a, b, c, count);
  }
};

template <typename Target>
constexpr KernelSet makeSet(const char* name) {
  KernelSet set{name, {}};
  forEachClass(DivisionClasses{}, [&set](auto cls) {
    using Class = decltype(cls);
    set.byClass[Class::code] = &Target::template divide<Class>;
  });
  return set;
}

constexpr KernelSet baselineSet = makeSet<Baseline>("baseline");

// The AVX2 loops, with the 8- and 16-bit saturating classes taken from the
// explicit-vector kernels: the compiler's versions of those widen and narrow
// through long chains of shuffles, and ran 1.2 to 1.45 times slower.
KernelSet makeAvx2Set() {
  KernelSet set = makeSet<Avx2>("avx2");
  if (const VectorKernels* vector = avx2VectorKernels()) {
    set.byClass[classOf<Rule::saturating, std::int8_t>] = vector->int8;
    set.byClass[classOf<Rule::saturating, std::uint8_t>] = vector->uint8;
    set.byClass[classOf<Rule::saturating, std::int16_t>] = vector->int16;
    set.byClass[classOf<Rule::saturating, std::uint16_t>] = vector->uint16;
  }
  return set;
}

}  // namespace

std::vector<const KernelSet*> supportedKernelSets() {
  static const KernelSet avx2Set = makeAvx2Set();
  __builtin_cpu_init();
  std::vector<const KernelSet*> sets;
  if (__builtin_cpu_supports("avx2")) sets.push_back(&avx2Set);
  sets.push_back(&baselineSet);
  return sets;
}

const KernelSet& kernels() {
  static const KernelSet& best = *supportedKernelSets().front();
  return best;
}

}  // namespace pixquot
