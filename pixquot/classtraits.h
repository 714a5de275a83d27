// The classes pixquot divides, as data: for each host class code the element
// type of the operands, that of the result, and the rule that divides them.
// The module's dispatch table, the kernel tables, tests and benchmarks are all
// built from this one list, so none of them can drift from the class codes.
#ifndef PIXQUOT_CLASSTRAITS_H
#define PIXQUOT_CLASSTRAITS_H

#include <cstdint>
#include <type_traits>

#include "host/qz.h"

namespace pixquot {

// Saturating: integer quotients rounded half away from zero and clamped to
// the type's range, a zero divisor giving 0, the maximum or the minimum.
// Floating: one IEEE division, converted to the result type.
enum class Rule { saturating, floating };

// Where a class is divided: by its kernel, or by the acceleration wrapper's
// image function for its element type when the wrapper offers one (and by
// the kernel when it does not).
enum class Path { kernel, imageFunction };

template <qzClassID Code, typename Operand, typename Result, Rule R, Path P = Path::kernel>
struct DivisionClass {
  static constexpr qzClassID code = Code;
  using operand = Operand;
  using result = Result;
  static constexpr Rule rule = R;
  static constexpr Path path = P;
};

template <typename... Classes>
struct ClassList {};

using DivisionClasses = ClassList<
    DivisionClass<qzLOGICAL_CLASS, std::uint8_t, double, Rule::floating>,
    DivisionClass<qzDOUBLE_CLASS, double, double, Rule::floating>,
    DivisionClass<qzSINGLE_CLASS, float, float, Rule::floating, Path::imageFunction>,
    DivisionClass<qzINT8_CLASS, std::int8_t, std::int8_t, Rule::saturating>,
    DivisionClass<qzUINT8_CLASS, std::uint8_t, std::uint8_t, Rule::saturating, Path::imageFunction>,
    DivisionClass<qzINT16_CLASS, std::int16_t, std::int16_t, Rule::saturating, Path::imageFunction>,
    DivisionClass<qzUINT16_CLASS, std::uint16_t, std::uint16_t, Rule::saturating,
                  Path::imageFunction>,
    DivisionClass<qzINT32_CLASS, std::int32_t, std::int32_t, Rule::saturating>,
    DivisionClass<qzUINT32_CLASS, std::uint32_t, std::uint32_t, Rule::saturating>>;

// Calls f(Class{}) for every class of the list, in its order.
template <typename F, typename... Classes>
constexpr void forEachClass(ClassList<Classes...> /*list*/, F&& f) {
  (f(Classes{}), ...);
}

// Calls f(Class{}) for the class with this code; false when the list has none.
template <typename F, typename... Classes>
bool visitClass(ClassList<Classes...> /*list*/, qzClassID code, F&& f) {
  bool found = false;
  ((Classes::code == code ? (f(Classes{}), found = true) : false), ...);
  return found;
}

template <typename... Classes>
constexpr int maxCode(ClassList<Classes...> /*list*/) {
  int highest = 0;
  ((highest = Classes::code > highest ? Classes::code : highest), ...);
  return highest;
}

// The size of tables indexed by class code: one past the highest code listed.
inline constexpr int classCodeLimit = maxCode(DivisionClasses{}) + 1;

// The class code whose operands and result have these types under this rule;
// qzUNKNOWN_CLASS when the list has none.
template <Rule R, typename Operand, typename Result, typename... Classes>
constexpr qzClassID findClass(ClassList<Classes...> /*list*/) {
  qzClassID found = qzUNKNOWN_CLASS;
  ((found = (Classes::rule == R && std::is_same_v<typename Classes::operand, Operand> &&
             std::is_same_v<typename Classes::result, Result>)
                ? Classes::code
                : found),
   ...);
  return found;
}

template <Rule R, typename Operand, typename Result = Operand>
inline constexpr qzClassID classOf = findClass<R, Operand, Result>(DivisionClasses{});

}  // namespace pixquot

#endif  // PIXQUOT_CLASSTRAITS_H
