// The division engine of pixquot. The module holds one object: it owns the
// acceleration wrapper and the functions the wrapper handed out at load, and
// carries the element count and class code of the call in progress.
#ifndef PIXQUOT_DIVIDE_H
#define PIXQUOT_DIVIDE_H

#include <array>
#include <cstdint>
#include <tuple>

#include "host/ippidiv.h"
#include "host/qxsprax.h"
#include "host/qz.h"
#include "pixquot/classtraits.h"

namespace pixquot {

// The wrapper's image function for operands of type T: its signature and name.
template <typename T>
struct ImageFunction;
template <>
struct ImageFunction<std::uint8_t> {
  using type = Div8uFunction;
  static constexpr const char* name = "ippiDiv_8u_C1RSfs";
};
template <>
struct ImageFunction<std::uint16_t> {
  using type = Div16uFunction;
  static constexpr const char* name = "ippiDiv_16u_C1RSfs";
};
template <>
struct ImageFunction<std::int16_t> {
  using type = Div16sFunction;
  static constexpr const char* name = "ippiDiv_16s_C1RSfs";
};
template <>
struct ImageFunction<float> {
  using type = Div32fFunction;
  static constexpr const char* name = "ippiDiv_32f_C1R";
};

// Of two statuses of pieces of one call, the one the call reports: an error
// (the earlier piece's, given first, when both are), then the zero-divisor
// warning, then another warning, then success.
IppStatus worseStatus(IppStatus earlier, IppStatus later);

class Divide {
 public:
  // Creates the wrapper and asks it for the image function of every class
  // whose path is the wrapper's.
  Divide();
  // Deletes the wrapper; the functions it handed out are not used after this.
  virtual ~Divide();
  Divide(const Divide&) = delete;
  Divide& operator=(const Divide&) = delete;

  // False when the wrapper could not be made at load (out of memory).
  bool ready() const { return wrapper != nullptr; }

  void setNumElements(std::uint64_t count);
  void setClassID(qzClassID code);

  // Divides numElements elements of the dividend by the divisor into the
  // result, by the division for classID; refuses a class it has none for.
  // A large array is split over the module's worker threads; only the
  // calling thread calls the wrapper's status check or raises an error.
  void compute(const void* dividend, const void* divisor, void* result);

 private:
  using Division = void (Divide::*)(const void* dividend, const void* divisor, void* result);

  template <typename Class>
  static constexpr Division divisionFor();
  template <typename... Classes>
  static constexpr std::array<Division, classCodeLimit> divisionTable(ClassList<Classes...>);

  template <typename Class>
  void divideByKernel(const void* dividend, const void* divisor, void* result);
  template <typename Class>
  void divideByImageFunction(const void* dividend, const void* divisor, void* result);

  QxSprax* wrapper;
  qzClassID classID;
  // Left alone by the constructor: the one object lives in static storage,
  // where it starts at 0, and every call stores its own count before use.
  std::uint64_t numElements;
  // The image functions the wrapper handed out, null where it offered none.
  std::tuple<Div8uFunction, Div16uFunction, Div16sFunction, Div32fFunction> imageFunctions;
};

}  // namespace pixquot

#endif  // PIXQUOT_DIVIDE_H
