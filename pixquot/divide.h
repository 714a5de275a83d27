// The division engine of pixquot. The module holds one object: it owns the
// acceleration wrapper and the functions the wrapper handed out at load, and
// carries the element count and class code of the call in progress.
#ifndef PIXQUOT_DIVIDE_H
#define PIXQUOT_DIVIDE_H

#include <array>
#include <cstdint>

#include "host/ippidiv.h"
#include "host/qxsprax.h"
#include "host/qz.h"
#include "pixquot/classtraits.h"

namespace pixquot {

class Divide {
 public:
  // Creates the wrapper and asks it for the four image division functions.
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
  void compute(const void* dividend, const void* divisor, void* result);

 private:
  using Division = void (Divide::*)(const void* dividend, const void* divisor, void* result);

  template <typename Class>
  static constexpr Division divisionFor();
  template <typename... Classes>
  static constexpr std::array<Division, classCodeLimit> divisionTable(ClassList<Classes...>);

  template <typename T>
  void divideSaturating(const void* dividend, const void* divisor, void* result);
  template <typename In, typename Out>
  void divideFloating(const void* dividend, const void* divisor, void* result);

  void accelDiv8u(const void* dividend, const void* divisor, void* result);
  void accelDiv16u(const void* dividend, const void* divisor, void* result);
  void accelDiv16s(const void* dividend, const void* divisor, void* result);
  void accelDiv32f(const void* dividend, const void* divisor, void* result);

  template <typename T, typename Function, typename... ScaleFactor>
  void callInPieces(Function function, const void* dividend, const void* divisor, void* result,
                    ScaleFactor... scaleFactor);

  QxSprax* wrapper;
  qzClassID classID;
  // Left alone by the constructor: the one object lives in static storage,
  // where it starts at 0, and every call stores its own count before use.
  std::uint64_t numElements;
  Div8uFunction fnDiv8u;
  Div16uFunction fnDiv16u;
  Div16sFunction fnDiv16s;
  Div32fFunction fnDiv32f;
};

}  // namespace pixquot

#endif  // PIXQUOT_DIVIDE_H
