// The Divide engine: its construction from the wrapper's functions, the
// dispatch by class code, and the divisions it dispatches to, which run the
// image functions where the wrapper offered them and the kernels elsewhere.
#include "pixquot/divide.h"

#include <algorithm>
#include <limits>

#include "host/qxsprax.h"
#include "host/zub.h"
#include "pixquot/kernels.h"

// The longest row, in bytes, that one call of an image function is given.
// Widths and steps are 32-bit signed, so a longer array is divided over
// consecutive pieces of at most this many bytes. A test build lowers it to
// see the pieces.
#ifndef PIXQUOT_ACCEL_PIECE
#define PIXQUOT_ACCEL_PIECE 2147483647
#endif

namespace pixquot {
namespace {

constexpr std::uint64_t accelPieceBytes = PIXQUOT_ACCEL_PIECE;
static_assert(accelPieceBytes >= sizeof(double) &&
                  accelPieceBytes <= std::uint64_t{std::numeric_limits<int>::max()},
              "a piece must hold an element and its step must fit an int");

// The wrapper hands out addresses untyped; each is converted once, at load,
// to the function-pointer type that host/ippidiv.h declares for its name.
template <typename Function>
Function lookUp(const QxSprax* wrapper, const char* name) {
  if (wrapper == nullptr) return nullptr;
  return reinterpret_cast<Function>(wrapper->getMethodPointer(name));
}

// The engine is built by the module's static initialiser, inside the loader,
// where no exception may escape: a wrapper that cannot be made leaves the
// engine without one, and every call then says so.
QxSprax* newWrapper() noexcept {
  try {
    return new QxSprax(0);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

Divide::Divide()
    : wrapper(newWrapper()),
      classID(qzUNKNOWN_CLASS),
      fnDiv8u(lookUp<Div8uFunction>(wrapper, "ippiDiv_8u_C1RSfs")),
      fnDiv16u(lookUp<Div16uFunction>(wrapper, "ippiDiv_16u_C1RSfs")),
      fnDiv16s(lookUp<Div16sFunction>(wrapper, "ippiDiv_16s_C1RSfs")),
      fnDiv32f(lookUp<Div32fFunction>(wrapper, "ippiDiv_32f_C1R")) {}

Divide::~Divide() { delete wrapper; }

void Divide::setNumElements(std::uint64_t count) { numElements = count; }

void Divide::setClassID(qzClassID code) { classID = code; }

// uint8, uint16, int16 and single go to the image functions; every other
// class to its kernel by its rule.
template <typename Class>
constexpr Divide::Division Divide::divisionFor() {
  using Operand = typename Class::operand;
  using Result = typename Class::result;
  if constexpr (Class::code == qzUINT8_CLASS) {
    return &Divide::accelDiv8u;
  } else if constexpr (Class::code == qzUINT16_CLASS) {
    return &Divide::accelDiv16u;
  } else if constexpr (Class::code == qzINT16_CLASS) {
    return &Divide::accelDiv16s;
  } else if constexpr (Class::code == qzSINGLE_CLASS) {
    return &Divide::accelDiv32f;
  } else if constexpr (Class::rule == Rule::saturating) {
    return &Divide::divideSaturating<Operand>;
  } else {
    return &Divide::divideFloating<Operand, Result>;
  }
}

template <typename... Classes>
constexpr std::array<Divide::Division, classCodeLimit> Divide::divisionTable(
    ClassList<Classes...> /*list*/) {
  std::array<Division, classCodeLimit> table{};
  ((table[Classes::code] = divisionFor<Classes>()), ...);
  return table;
}

void Divide::compute(const void* dividend, const void* divisor, void* result) {
  static constexpr std::array<Division, classCodeLimit> divisions =
      divisionTable(DivisionClasses{});
  const Division division = classID >= 0 && classID < classCodeLimit ? divisions[classID] : nullptr;
  if (division == nullptr) {
    zubErrMsgIdAndTxt("Fotrel:pixquot:unsuppDataType", "%s", "Unsupported data type.");
  }
  (this->*division)(dividend, divisor, result);
}

template <typename T>
void Divide::divideSaturating(const void* dividend, const void* divisor, void* result) {
  kernels().byClass[classOf<Rule::saturating, T>](dividend, divisor, result, numElements);
}

template <typename In, typename Out>
void Divide::divideFloating(const void* dividend, const void* divisor, void* result) {
  kernels().byClass[classOf<Rule::floating, In, Out>](dividend, divisor, result, numElements);
}

// The array is one image row, cut into pieces whose width and steps fit the
// functions' 32-bit parameters. An empty array calls nothing.
template <typename T, typename Function, typename... ScaleFactor>
void Divide::callInPieces(Function function, const void* dividend, const void* divisor,
                          void* result, ScaleFactor... scaleFactor) {
  const T* dividends = static_cast<const T*>(dividend);
  const T* divisors = static_cast<const T*>(divisor);
  T* quotients = static_cast<T*>(result);
  constexpr std::uint64_t piece = accelPieceBytes / sizeof(T);
  for (std::uint64_t first = 0; first < numElements; first += piece) {
    const std::uint64_t count = std::min(piece, numElements - first);
    const int width = static_cast<int>(count);
    const int step = static_cast<int>(count * sizeof(T));
    // The functions divide their second source by their first.
    const IppStatus status = function(divisors + first, step, dividends + first, step,
                                      quotients + first, step, IppiSize{width, 1}, scaleFactor...);
    if (status != ippStsDivByZero) wrapper->spraxCheckStatus(status);
  }
}

void Divide::accelDiv8u(const void* dividend, const void* divisor, void* result) {
  if (fnDiv8u == nullptr) {
    divideSaturating<std::uint8_t>(dividend, divisor, result);
    return;
  }
  callInPieces<std::uint8_t>(fnDiv8u, dividend, divisor, result, 0);
}

void Divide::accelDiv16u(const void* dividend, const void* divisor, void* result) {
  if (fnDiv16u == nullptr) {
    divideSaturating<std::uint16_t>(dividend, divisor, result);
    return;
  }
  callInPieces<std::uint16_t>(fnDiv16u, dividend, divisor, result, 0);
}

void Divide::accelDiv16s(const void* dividend, const void* divisor, void* result) {
  if (fnDiv16s == nullptr) {
    divideSaturating<std::int16_t>(dividend, divisor, result);
    return;
  }
  callInPieces<std::int16_t>(fnDiv16s, dividend, divisor, result, 0);
}

void Divide::accelDiv32f(const void* dividend, const void* divisor, void* result) {
  if (fnDiv32f == nullptr) {
    divideFloating<float, float>(dividend, divisor, result);
    return;
  }
  callInPieces<float>(fnDiv32f, dividend, divisor, result);
}

}  // namespace pixquot
