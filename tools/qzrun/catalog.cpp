// The project's modules as qzrun describes them. The texts say what the
// modules do; the modules' own messages stay theirs.
#include "catalog.h"

#include <algorithm>

namespace qzrun {
namespace {

// Shared by the lutprod and lutquot rows, so its wording must hold for multiplying and dividing
// alike. The line breaks are set by hand because moduleHelp prints the text as it stands, and
// there is no final newline because moduleHelp adds one.
const char* const scaleDetails =
    "IMAGE is uint16 (convert others with uint16:FILE). An H x W image takes one\n"
    "factor, a real double (a row: its first element is used); an H x W x 3 image one\n"
    "factor per channel, a real double 1 x 3. Results are rounded half upward and\n"
    "saturated to 0..65535; the tables are cached from call to call.";

// The table is a function-local static: it is built on the first call and stays unchanged until
// the program exits, which is what lets findModuleInfo hand out pointers into it.
const std::vector<ModuleInfo>& catalog() {
  // The order of a row's arguments is the order usageLine and moduleHelp print them in, so it has
  // to be the order the user types them. Summaries carry no final period, since moduleHelp appends
  // one.
  static const std::vector<ModuleInfo> modules = {
      {"lutcurve",
       "a uint16 image through an intensity curve (input range, output range, gamma)",
       {{"IMAGE", "a uint16 image, H x W or H x W x 3"},
        {"IN_LOW", "the input level mapped to OUT_LOW; below it, all map to OUT_LOW"},
        {"IN_HIGH", "the input level mapped to OUT_HIGH; above it, all map to OUT_HIGH"},
        {"OUT_LOW", "the output level at IN_LOW"},
        {"OUT_HIGH", "the output level at IN_HIGH"},
        {"GAMMA", "the curve's power: 1 a straight line, below 1 brightens the darks"}},
       "Each parameter is a real double: one number for an H x W image, a 1 x 3 row\n"
       "(one per channel) for an H x W x 3 image. Results are rounded and limited\n"
       "to 0..65535; the tables are cached from call to call.",
       "qzrun lutcurve corrected.png 9000 56000 0 65535 0.6 -o display.png"},
      {"lutprod",
       "a uint16 image multiplied by a factor (one per channel for H x W x 3)",
       {{"IMAGE", "a uint16 image, H x W or H x W x 3"},
        {"FACTOR", "the multiplier: a number, or [r g b] for an H x W x 3 image"}},
       scaleDetails,
       "qzrun lutprod uint16:raw.png 16 -o raw16.png"},
      {"lutquot",
       "a uint16 image divided by a factor (one per channel for H x W x 3)",
       {{"IMAGE", "a uint16 image, H x W or H x W x 3"},
        {"FACTOR", "the divisor: a number, or [r g b] for an H x W x 3 image"}},
       scaleDetails,
       "qzrun lutquot slide.png '[1.35 1 0.7]' -o balanced.png"},
      {"pixquot",
       "element-wise division A ./ B of two arrays of one class and one size",
       {{"A", "the dividend: double, single, int8 to uint32, or logical"},
        {"B", "the divisor: the class and the size of A"}},
       "Integer classes: the quotient rounded half away from zero (half to even where\n"
       "the acceleration wrapper divides: uint8, uint16, int16; see SPRAX_OFFER) and\n"
       "saturated; a zero divisor gives 0 for 0, else the class's maximum or minimum by\n"
       "the dividend's sign. Floating classes by IEEE rules; logical gives double.\n"
       "To divide by one number, B must still be an array of A's size.",
       "qzrun pixquot raw16.png flat16.png -o ratio.png"},
  };
  return modules;
}

}  // namespace

// The match is exact, case included, and an unknown name gives null, which the caller must test
// for. The pointer refers to the table's own row, so the caller must not free it.
const ModuleInfo* findModuleInfo(const std::string& name) {
  const std::vector<ModuleInfo>& modules = catalog();
  const auto found = std::find_if(modules.begin(), modules.end(),
                                  [&](const ModuleInfo& info) { return name == info.name; });
  return found == modules.end() ? nullptr : &*found;
}

// For lutprod this gives "qzrun lutprod IMAGE FACTOR [-o OUT]".
std::string usageLine(const ModuleInfo& info) {
  std::string line = std::string("qzrun ") + info.name;
  for (const ArgumentInfo& argument : info.arguments) line += std::string(" ") + argument.name;
  return line + " [-o OUT]";
}

std::string moduleHelp(const ModuleInfo& info) {
  std::string text =
      "Usage: " + usageLine(info) + "\n\n" + info.name + ": " + info.summary + ".\n\nArguments:\n";
  // The widest argument name sets the column where the meanings start: 8 for lutcurve, from
  // OUT_HIGH.
  std::size_t width = 0;
  for (const ArgumentInfo& argument : info.arguments) {
    width = std::max(width, std::string(argument.name).size());
  }
  for (const ArgumentInfo& argument : info.arguments) {
    // A copy, so that padding leaves the catalog's name alone; width is the maximum, so resize can
    // only lengthen it.
    std::string name = argument.name;
    name.resize(width, ' ');
    text += "  " + name + "  " + argument.meaning + "\n";
  }
  // OUT is not in the catalog and is padded here by hand: 5 spaces for lutcurve's width of 8. The
  // test keeps the unsigned subtraction from wrapping for pixquot, whose names A and B give a
  // width of 1.
  text += "  OUT" + std::string(width > 3 ? width - 3 : 0, ' ') +
          "  where the result goes (.npy, .png, .tif); without -o a summary is printed\n";
  text += std::string("\n") + info.details + "\n\nExample:\n  " + info.example + "\n";
  return text;
}

}  // namespace qzrun
