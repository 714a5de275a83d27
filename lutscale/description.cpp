// What lutquot and lutprod are, for every host and page the build makes. The
// build compiles it once per module with that module's definition, as it
// does lutscale.cpp.
#include <string>

#include "catalog/description.h"
#include "lut/description.h"
#include "lutscale/messages.h"

#if defined(LUTSCALE_DIVIDE) == defined(LUTSCALE_MULTIPLY)
#error "build description.cpp with exactly one of LUTSCALE_DIVIDE and LUTSCALE_MULTIPLY"
#endif

// Describes whichever of the two operations the build selected. The conditional block sets the
// summary, factor text, formula and example, and everything after it is shared, so wording there
// must hold for both division and multiplication. The formula restates scaleEntry by hand and has
// to follow it.
fotrel::ModuleInfo FOTREL_MODULE_DESCRIPTION() {
  using fotrel::Hint;
  fotrel::ModuleInfo info;
#ifdef LUTSCALE_DIVIDE
  info.summary = "a uint16 image divided by a factor (one per channel for H x W x 3)";
  // Both branches must declare this, because the shared argument list below uses it.
  const char* factor = "the divisor: a number, or [r g b] for an H x W x 3 image";
  // A half goes up: 5 / 2 = 2.5, plus 0.5 is 3. A nonzero index over 0 is infinite and ends at the
  // upper limit.
  info.formula = std::string("out = T(in / FACTOR + 0.5)\n") + lut::description::entryConversion +
                 "\n  FACTOR 0 gives 65535, and 0 where in is 0 (0 / 0 is NaN).";
  info.example = "qzrun lutquot slide.png '[1.35 1 0.7]' -o balanced.png";
#else
  info.summary = "a uint16 image multiplied by a factor (one per channel for H x W x 3)";
  const char* factor = "the multiplier: a number, or [r g b] for an H x W x 3 image";
  // With factor 16, 4095 gives 65520 but 4096 gives 65536, limited to 65535. Factor 0 needs no
  // note, as 0.5 truncates to 0.
  info.formula = std::string("out = T(in * FACTOR + 0.5)\n") + lut::description::entryConversion;
  info.example = "qzrun lutprod uint16:raw.png 16 -o raw16.png";
#endif
  info.arguments = {lut::description::image(), {"FACTOR", factor}};
  info.rule =
      "IMAGE is uint16 (convert others with uint16:FILE). An H x W image takes one\n"
      "factor, a real double row (its first element is used); an H x W x 3 image one\n"
      "factor per channel, a real double 1 x 3. Halves round upward and results are\n"
      "limited to 0..65535; the tables are cached from call to call.";
  info.pythonRule =
      "image is a uint16 array (convert others with .astype(np.uint16)). An (H, W)\n"
      "image takes one factor, a float (of a sequence, its first element); an\n"
      "(H, W, 3) image three, one per channel. Halves round upward and results are\n"
      "limited to 0..65535; the tables are cached from call to call.";
  info.resultClass = {"uint16", nullptr, "uint16"};
  // readScalars refuses a factor with more than one row, so a column fails while a longer row
  // passes.
  info.messages = lut::description::messages({
      {"H x W image: FACTOR not a real double row", "", lutscale::messages::row, false,
       Hint::realParameter},
      {"H x W x 3 image: FACTOR not a real double row of three", "", lutscale::messages::triple,
       false, Hint::realParameter},
  });
  info.shape = {1, true};
  return info;
}
