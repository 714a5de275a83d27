// The Divide engine: its construction from the wrapper's functions, the
// dispatch by class code, and the divisions it dispatches to, which run the
// image functions where the wrapper offered them and the kernels elsewhere.
#include "pixquot/divide.h"

#include <algorithm>
#include <limits>

#include "host/qxsprax.h"
#include "host/zub.h"
#include "pixquot/kernels.h"
#include "pixquot/messages.h"
#include "workers/pool.h"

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

// Arrays of fewer than twice this many elements stay on the calling thread,
// and no part of a split is smaller. The pool's workers spin between calls
// and the caller takes parts too, so a split pays from a few parts on: at
// 512 x 512 uint16 on four threads, parts of this size ran 1.7 to 3 times
// faster than one thread, and at 1024 x 1024 (sixteen parts) up to 3.6.
#ifndef PIXQUOT_MIN_PART
#define PIXQUOT_MIN_PART 65536
#endif
constexpr std::uint64_t minPartElements = PIXQUOT_MIN_PART;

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

IppStatus worseStatus(IppStatus earlier, IppStatus later) {
  auto rank = [](IppStatus status) {
    if (status < 0) return 3;
    if (status == ippStsDivByZero) return 2;
    return status > 0 ? 1 : 0;
  };
  return rank(later) > rank(earlier) ? later : earlier;
}

Divide::Divide() : wrapper(newWrapper()), classID(qzUNKNOWN_CLASS), imageFunctions{} {
  forEachClass(DivisionClasses{}, [this](auto cls) {
    using Class = decltype(cls);
    if constexpr (Class::path == Path::imageFunction) {
      using Function = ImageFunction<typename Class::operand>;
      std::get<typename Function::type>(imageFunctions) =
          lookUp<typename Function::type>(wrapper, Function::name);
    }
  });
}

Divide::~Divide() { delete wrapper; }

void Divide::setNumElements(std::uint64_t count) { numElements = count; }

void Divide::setClassID(qzClassID code) { classID = code; }

// The path is the class list's: the image function, or the kernel by rule.
template <typename Class>
constexpr Divide::Division Divide::divisionFor() {
  if constexpr (Class::path == Path::imageFunction) {
    return &Divide::divideByImageFunction<Class>;
  } else {
    return &Divide::divideByKernel<Class>;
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
  if (division == nullptr) messages::raise(messages::unsupportedClass);
  (this->*division)(dividend, divisor, result);
}

// Every part of a split divides elements of its own, so the result is the
// one a single pass gives, bit for bit.
template <typename Class>
void Divide::divideByKernel(const void* dividend, const void* divisor, void* result) {
  using Operand = typename Class::operand;
  using Result = typename Class::result;
  const Kernel kernel = kernels().byClass[Class::code];
  const auto* a = static_cast<const Operand*>(dividend);
  const auto* b = static_cast<const Operand*>(divisor);
  auto* c = static_cast<Result*>(result);
  workers::forEachPart(numElements, minPartElements,
                       [&](unsigned /*part*/, std::uint64_t first, std::uint64_t count) {
                         kernel(a + first, b + first, c + first, count);
                       });
}

// The array is one image row. Each part of the split is cut into pieces whose
// width and steps fit the function's 32-bit parameters; every piece runs, and
// the calling thread then checks the worst of their statuses once, unless it
// is the zero-divisor warning, whose values stand. An empty array calls
// nothing.
template <typename Class>
void Divide::divideByImageFunction(const void* dividend, const void* divisor, void* result) {
  using T = typename Class::operand;
  using Function = typename ImageFunction<T>::type;
  const Function function = std::get<Function>(imageFunctions);
  if (function == nullptr) {
    divideByKernel<Class>(dividend, divisor, result);
    return;
  }
  if (numElements == 0) return;
  const T* dividends = static_cast<const T*>(dividend);
  const T* divisors = static_cast<const T*>(divisor);
  T* quotients = static_cast<T*>(result);
  std::array<IppStatus, workers::maxParts> statuses;
  const unsigned parts = workers::forEachPart(
      numElements, minPartElements, [&](unsigned part, std::uint64_t begin, std::uint64_t size) {
        const workers::Parts pieces = workers::Parts::ofSize(size, accelPieceBytes / sizeof(T));
        IppStatus worst = 0;
        for (std::uint64_t k = 0; k < pieces.count(); ++k) {
          const std::uint64_t first = begin + pieces.begin(k);
          const std::uint64_t count = pieces.size(k);
          const int width = static_cast<int>(count);
          const int step = static_cast<int>(count * sizeof(T));
          // The functions divide their second source by their first.
          IppStatus status;
          if constexpr (Class::rule == Rule::saturating) {
            status = function(divisors + first, step, dividends + first, step, quotients + first,
                              step, IppiSize{width, 1}, 0);
          } else {
            status = function(divisors + first, step, dividends + first, step, quotients + first,
                              step, IppiSize{width, 1});
          }
          worst = worseStatus(worst, status);
        }
        statuses[part] = worst;
      });
  IppStatus worst = 0;
  for (unsigned part = 0; part < parts; ++part) worst = worseStatus(worst, statuses[part]);
  if (worst != ippStsDivByZero) wrapper->spraxCheckStatus(worst);
}

}  // namespace pixquot
