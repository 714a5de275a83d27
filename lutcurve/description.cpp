// What lutcurve is, for every host and page the build makes: usage, rule,
// formula, messages and the shape of its call.
#include <string>

#include "catalog/description.h"
#include "lut/description.h"
#include "lutcurve/messages.h"

// Fills one ModuleInfo field by field and returns it by value. The rule and formula texts restate
// by hand what curveformula.h computes and lutcurve.cpp accepts, so a change there must be carried
// over here. The error texts are the constants the module itself raises.
fotrel::ModuleInfo FOTREL_MODULE_DESCRIPTION() {
  using fotrel::Hint;
  fotrel::ModuleInfo info;
  info.summary = "a uint16 image through an intensity curve (input range, output range, gamma)";
  // The order is that of the call: the five parameters after the image are inputs[1] to inputs[5],
  // which become p[0] to p[4] in prepareCurve.
  info.arguments = {
      lut::description::image(),
      {"IN_LOW", "the input level mapped to OUT_LOW; below it, all map to OUT_LOW"},
      {"IN_HIGH", "the input level mapped to OUT_HIGH; above it, all map to OUT_HIGH"},
      {"OUT_LOW", "the output level at IN_LOW"},
      {"OUT_HIGH", "the output level at IN_HIGH"},
      {"GAMMA", "the curve's power: 1 a straight line, below 1 brightens the darks"},
  };
  info.rule =
      "IMAGE is uint16 (convert others with uint16:FILE). Each parameter is a real\n"
      "double: one number for an H x W image (of a longer array, its first element),\n"
      "a 1 x 3 row (one per channel) for an H x W x 3 image. Results are truncated\n"
      "toward zero, not rounded, and limited to 0..65535; the tables are cached from\n"
      "call to call.";
  info.pythonRule =
      "image is a uint16 array (convert others with .astype(np.uint16)). Each\n"
      "parameter is a float: one number for an (H, W) image (of a longer sequence,\n"
      "its first element), three (one per channel) for an (H, W, 3) image. Results\n"
      "are truncated toward zero, not rounded, and limited to 0..65535; the tables\n"
      "are cached from call to call.";
  info.formula = std::string(
                     "x = IN_LOW where not in >= IN_LOW (so wherever IN_LOW is NaN),\n"
                     "    IN_HIGH where in > IN_HIGH, in otherwise\n"
                     "out = T(pow((x - IN_LOW) / (IN_HIGH - IN_LOW), GAMMA)\n"
                     "        * (OUT_HIGH - OUT_LOW) + OUT_LOW)\n") +
                 lut::description::entryConversion + "\n  So a curve value of 1000.99 gives 1000.";
  info.resultClass = {"uint16", nullptr, "uint16"};
  // The scalar text is raised for a class other than double or a complex value, never for length,
  // since readScalars takes the first element.
  info.messages = lut::description::messages({
      {"H x W image: parameter k not a real double", "", lutcurve::messages::scalar, false,
       Hint::realParameter},
      {"H x W x 3 image: parameter k not a real double row of three", "",
       lutcurve::messages::triple, false, Hint::realParameter},
  });
  // With these values an input of 32500 gives (32500 - 9000) / 47000 = 0.5, pow(0.5, 0.6) is about
  // 0.65975, and times 65535 that is about 43236.98, stored as 43236.
  info.example = "qzrun lutcurve corrected.png 9000 56000 0 65535 0.6 -o display.png";
  info.shape = {1, true};
  return info;
}
