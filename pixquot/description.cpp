// What pixquot is, for every host and page the build makes: usage, rule,
// formula, messages and the shape of its call.
#include "catalog/description.h"
#include "pixquot/messages.h"

// Gathers the usage, rules, formula and messages of the division into one ModuleInfo and returns
// it. The class names and rounding rules repeat by hand what the DivisionClasses list and the
// Divide engine do, so a class added there or moved to another path must be reflected here.
// Message texts come from the module's own constants.
fotrel::ModuleInfo FOTREL_MODULE_DESCRIPTION() {
  using fotrel::Hint;
  namespace messages = pixquot::messages;
  fotrel::ModuleInfo info;
  info.summary = "element-wise division A ./ B of two arrays of one class and one size";
  info.arguments = {{"A", "the dividend: double, single, int8 to uint32, or logical"},
                    {"B", "the divisor: the class and the size of A"}};
  // The same quotient can differ by path: 5 / 2 is 3 from the kernel but 2 from the wrapper. The
  // three classes named are the integer ones marked Path::imageFunction, and they too use the
  // kernel when the wrapper offers no function.
  info.rule =
      "Integer classes: the quotient rounded half away from zero (half to even where\n"
      "the acceleration wrapper divides: uint8, uint16, int16; see SPRAX_OFFER) and\n"
      "saturated; a zero divisor gives 0 for 0, else the class's maximum or minimum by\n"
      "the dividend's sign. Floating classes by IEEE rules; logical gives double.\n"
      "To divide by one number, B must still be an array of A's size.";
  info.pythonRule =
      "Integer dtypes: the quotient rounded half away from zero (half to even where\n"
      "the acceleration wrapper divides: uint8, uint16, int16; see SPRAX_OFFER) and\n"
      "saturated; a zero divisor gives 0 for 0, else the dtype's maximum or minimum by\n"
      "the dividend's sign. float64 and float32 by IEEE rules; bool gives float64.\n"
      "To divide by one number, b must still be an array of a's dtype and shape.";
  // Saturation matters even without a zero divisor: int8 -128 / -1 is 128, stored as 127.
  info.formula =
      "integer classes: C = sat(round(A / B)), A / B the exact quotient, round\n"
      "  half away from zero (half to even on the wrapper's path), sat limiting to\n"
      "  the class's range; where B = 0: C = 0 for A = 0, the class's maximum for\n"
      "  A > 0, its minimum for A < 0\n"
      "double: C = A / B; single: C = A / B, one IEEE division in the class\n"
      "logical: C = double(A) / double(B), a double result";
  // No single class fits, since the result follows A except for logical, whose listed result type
  // is double.
  info.resultClass = {nullptr, "double", "the class of A; double for logical A"};
  // Builds the entries that stop the call. The complex-input entry is written out instead, because
  // its flag is true and the division still goes ahead.
  const auto error = [](const char* when, const messages::Message& message, Hint hint) {
    return fotrel::MessageInfo{when, message.identifier, message.text, false, hint};
  };
  info.messages = {
      error("fewer than two inputs", messages::tooFewInputs, Hint::usage),
      error("more than two inputs", messages::tooManyInputs, Hint::usage),
      error("a divisor of another class", messages::classMismatch, Hint::divisor),
      error("a divisor of other dimensions", messages::sizeMismatch, Hint::divisor),
      {"a complex input (the real parts are divided)", "", messages::complexInput, true,
       Hint::none},
      error("the module could not allocate its engine when it was loaded", messages::notLoaded,
            Hint::none),
      error("a class it cannot divide", messages::unsupportedClass, Hint::none),
  };
  info.reportsDivision = true;
  info.example = "qzrun pixquot raw16.png flat16.png -o ratio.png";
  info.shape = {2, true};
  return info;
}
