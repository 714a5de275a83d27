// The project's modules, one row each. A row's formula says what the code
// computes, operation by operation, so a user checking a result by hand gets
// the same number; the modules' own messages are copied as they pass them.
#include "catalog/catalog.h"

#include <algorithm>
#include <cctype>

namespace fotrel {
namespace {

const char* const lookupUsage = "a uint16 image, H x W or H x W x 3";

// Messages every lookup-table module passes, before and after its
// parameter checks.
MessageInfo tooFewLookup() {
  return {"too few inputs", "", "Too few input arguments.", false, Hint::usage};
}
MessageInfo tooManyLookup() {
  return {"too many inputs", "", "Too many input arguments.", false, Hint::usage};
}
MessageInfo complexImage() {
  return {"a complex image (the real part is mapped)", "", "Ignoring imaginary part of input.",
          true, Hint::none};
}
MessageInfo imageShape() {
  return {"an image neither H x W nor H x W x 3", "",
          "Input Arg 1 must be a 2-D array or an M x N x 3 array.", false, Hint::none};
}
MessageInfo notUint16() {
  return {"an image of another class than uint16 (after the parameter checks)", "",
          "\nUses only uint16 for now!!!\n ", false, Hint::uint16Image};
}

const char* const scaleRule =
    "IMAGE is uint16 (convert others with uint16:FILE). An H x W image takes one\n"
    "factor, a real double row (its first element is used); an H x W x 3 image one\n"
    "factor per channel, a real double 1 x 3. Halves round upward and results are\n"
    "limited to 0..65535; the tables are cached from call to call.";

// T is the one conversion of every lookup-table module (lut::toEntry).
const char* const entryConversion =
    "  T truncates toward zero and limits to 0..65535, NaN giving 0; each operation\n"
    "  is rounded to double on its own. Channel c of an H x W x 3 image takes\n"
    "  element c of each 1 x 3 parameter.";

ModuleInfo scaleModule(const char* name, const char* summary, const char* factor,
                       const std::string& formula, const char* example) {
  return {name,
          summary,
          {{"IMAGE", lookupUsage}, {"FACTOR", factor}},
          scaleRule,
          formula,
          {"uint16", nullptr, "uint16"},
          {tooFewLookup(),
           tooManyLookup(),
           complexImage(),
           imageShape(),
           {"H x W image: FACTOR not a real double row", "", "Input Arg 2 must be a row vector.",
            false, Hint::realParameter},
           {"H x W x 3 image: FACTOR not a real double 1 x 3", "",
            "Input Arg 2 must be a 1 x 3 array.", false, Hint::realParameter},
           notUint16()},
          false,
          example,
          {1, true}};
}

std::vector<ModuleInfo> makeCatalog() {
  std::vector<ModuleInfo> rows;
  rows.push_back({"lutcurve",
                  "a uint16 image through an intensity curve (input range, output range, gamma)",
                  {{"IMAGE", lookupUsage},
                   {"IN_LOW", "the input level mapped to OUT_LOW; below it, all map to OUT_LOW"},
                   {"IN_HIGH", "the input level mapped to OUT_HIGH; above it, all map to OUT_HIGH"},
                   {"OUT_LOW", "the output level at IN_LOW"},
                   {"OUT_HIGH", "the output level at IN_HIGH"},
                   {"GAMMA", "the curve's power: 1 a straight line, below 1 brightens the darks"}},
                  "IMAGE is uint16 (convert others with uint16:FILE). Each parameter is a real\n"
                  "double: one number for an H x W image (of a longer array, its first element),\n"
                  "a 1 x 3 row (one per channel) for an H x W x 3 image. Results are truncated\n"
                  "toward zero, not rounded, and limited to 0..65535; the tables are cached from\n"
                  "call to call.",
                  (std::string("x = IN_LOW where not in >= IN_LOW (so wherever IN_LOW is NaN),\n"
                               "    IN_HIGH where in > IN_HIGH, in otherwise\n"
                               "out = T(pow((x - IN_LOW) / (IN_HIGH - IN_LOW), GAMMA)\n"
                               "        * (OUT_HIGH - OUT_LOW) + OUT_LOW)\n") +
                   entryConversion + "\n  So a curve value of 1000.99 gives 1000."),
                  {"uint16", nullptr, "uint16"},
                  {tooFewLookup(),
                   tooManyLookup(),
                   complexImage(),
                   imageShape(),
                   {"H x W image: parameter k not a real double", "",
                    "Input Arg k must be a scalar.", false, Hint::realParameter},
                   {"H x W x 3 image: parameter k not a real double 1 x 3", "",
                    "Input Arg k must be a 1 x 3 array.", false, Hint::realParameter},
                   notUint16()},
                  false,
                  "qzrun lutcurve corrected.png 9000 56000 0 65535 0.6 -o display.png",
                  {1, true}});
  rows.push_back(scaleModule(
      "lutprod", "a uint16 image multiplied by a factor (one per channel for H x W x 3)",
      "the multiplier: a number, or [r g b] for an H x W x 3 image",
      std::string("out = T(in * FACTOR + 0.5)\n") + entryConversion,
      "qzrun lutprod uint16:raw.png 16 -o raw16.png"));
  rows.push_back(scaleModule("lutquot",
                             "a uint16 image divided by a factor (one per channel for H x W x 3)",
                             "the divisor: a number, or [r g b] for an H x W x 3 image",
                             (std::string("out = T(in / FACTOR + 0.5)\n") + entryConversion +
                              "\n  FACTOR 0 gives 65535, and 0 where in is 0 (0 / 0 is NaN)."),
                             "qzrun lutquot slide.png '[1.35 1 0.7]' -o balanced.png"));
  rows.push_back(
      {"pixquot",
       "element-wise division A ./ B of two arrays of one class and one size",
       {{"A", "the dividend: double, single, int8 to uint32, or logical"},
        {"B", "the divisor: the class and the size of A"}},
       "Integer classes: the quotient rounded half away from zero (half to even where\n"
       "the acceleration wrapper divides: uint8, uint16, int16; see SPRAX_OFFER) and\n"
       "saturated; a zero divisor gives 0 for 0, else the class's maximum or minimum by\n"
       "the dividend's sign. Floating classes by IEEE rules; logical gives double.\n"
       "To divide by one number, B must still be an array of A's size.",
       "integer classes: C = sat(round(A / B)), A / B the exact quotient, round\n"
       "  half away from zero (half to even on the wrapper's path), sat limiting to\n"
       "  the class's range; where B = 0: C = 0 for A = 0, the class's maximum for\n"
       "  A > 0, its minimum for A < 0\n"
       "double: C = A / B; single: C = A / B, one IEEE division in the class\n"
       "logical: C = double(A) / double(B), a double result",
       {nullptr, "double", "the class of A; double for logical A"},
       {{"fewer than two inputs", "Fotrel:pixratio:tooFewInputs", "Too few inputs.", false,
         Hint::usage},
        {"more than two inputs", "Fotrel:pixratio:tooManyInputs", "Too many inputs.", false,
         Hint::usage},
        {"a divisor of another class", "Fotrel:pixquot:classMismatch",
         "Input argument 2 must have the class of input argument 1.", false, Hint::divisor},
        {"a divisor of other dimensions", "Fotrel:pixquot:sizeMismatch",
         "Input argument 2 must have the size of input argument 1.", false, Hint::divisor},
        {"a complex input (the real parts are divided)", "", "Ignoring imaginary part of input.",
         true, Hint::none},
        {"a class it cannot divide", "Fotrel:pixquot:unsuppDataType", "Unsupported data type.",
         false, Hint::none}},
       true,
       "qzrun pixquot raw16.png flat16.png -o ratio.png",
       {2, true}});
  std::sort(rows.begin(), rows.end(),
            [](const ModuleInfo& a, const ModuleInfo& b) { return std::string(a.name) < b.name; });
  return rows;
}

bool isNumber(const std::string& word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// text against a message pattern whose word "k" stands for a number.
bool textMatches(const std::string& pattern, const std::string& text) {
  std::size_t p = 0;
  std::size_t t = 0;
  while (p < pattern.size()) {
    const bool placeholder = pattern.compare(p, 3, " k ") == 0;
    if (placeholder) {
      if (t >= text.size() || text[t] != ' ') return false;
      const std::size_t end = text.find(' ', t + 1);
      if (end == std::string::npos || !isNumber(text.substr(t + 1, end - t - 1))) return false;
      p += 2;
      t = end;
      continue;
    }
    if (t >= text.size() || pattern[p] != text[t]) return false;
    ++p;
    ++t;
  }
  return t == text.size();
}

}  // namespace

const std::vector<ModuleInfo>& moduleCatalog() {
  static const std::vector<ModuleInfo> rows = makeCatalog();
  return rows;
}

const ModuleInfo* findModuleInfo(const std::string& name) {
  const std::vector<ModuleInfo>& rows = moduleCatalog();
  const auto found = std::find_if(rows.begin(), rows.end(),
                                  [&](const ModuleInfo& info) { return name == info.name; });
  return found == rows.end() ? nullptr : &*found;
}

const CallShape* findCallShape(const std::string& name) {
  const ModuleInfo* info = findModuleInfo(name);
  return info == nullptr ? nullptr : &info->shape;
}

std::string usageLine(const ModuleInfo& info) {
  std::string line = std::string("qzrun ") + info.name;
  for (const ArgumentInfo& argument : info.arguments) line += std::string(" ") + argument.name;
  return line + " [-o OUT]";
}

std::string moduleHelp(const ModuleInfo& info) {
  std::string text =
      "Usage: " + usageLine(info) + "\n\n" + info.name + ": " + info.summary + ".\n\nArguments:\n";
  std::size_t width = 3;  // OUT
  for (const ArgumentInfo& argument : info.arguments) {
    width = std::max(width, std::string(argument.name).size());
  }
  const auto line = [&](std::string name, const std::string& meaning) {
    name.resize(width, ' ');
    text += "  " + name + "  " + meaning + "\n";
  };
  for (const ArgumentInfo& argument : info.arguments) line(argument.name, argument.meaning);
  line("OUT", "where the result goes (.npy, .png, .tif); without -o a summary is printed");
  text += std::string("\n") + info.rule + "\n\nFormula:\n  ";
  for (const char c : info.formula) text += c == '\n' ? std::string("\n  ") : std::string(1, c);
  text += std::string("\n\nResult class: ") + info.resultClass.words + "\n\nExample:\n  " +
          info.example + "\n";
  return text;
}

std::string resultClassName(const ModuleInfo& info, const std::string& firstInput) {
  if (info.resultClass.fixed != nullptr) return info.resultClass.fixed;
  if (firstInput.empty()) return "";
  if (info.resultClass.ofLogical != nullptr && firstInput == "logical") {
    return info.resultClass.ofLogical;
  }
  return firstInput;
}

const MessageInfo* findMessage(const ModuleInfo& info, const std::string& identifier,
                               const std::string& text) {
  for (const MessageInfo& message : info.messages) {
    const bool same = *message.identifier != '\0'
                          ? identifier == message.identifier
                          : identifier.empty() && textMatches(message.text, text);
    if (same) return &message;
  }
  return nullptr;
}

}  // namespace fotrel
