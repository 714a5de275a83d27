// What the descriptions of the lookup-table modules share: the frame's
// messages, as the frame passes them (messages.h), the image argument, and
// the one conversion of every table entry (toEntry). Included by
// descriptions only; a module's code does not see the catalog.
#ifndef LUT_DESCRIPTION_H
#define LUT_DESCRIPTION_H

#include <vector>

#include "catalog/catalog.h"
#include "lut/messages.h"

namespace lut::description {

inline fotrel::ArgumentInfo image() { return {"IMAGE", "a uint16 image, H x W or H x W x 3"}; }

// The frame's messages before a module's parameter checks, then those it
// checks, then the frame's after them: in the order a call meets them.
inline std::vector<fotrel::MessageInfo> messages(
    const std::vector<fotrel::MessageInfo>& parameterChecks) {
  using fotrel::Hint;
  std::vector<fotrel::MessageInfo> all = {
      {"too few inputs", "", messages::tooFewInputs, false, Hint::usage},
      {"too many inputs", "", messages::tooManyInputs, false, Hint::usage},
      {"a complex image (the real part is mapped)", "", messages::complexImage, true, Hint::none},
      {"an image neither H x W nor H x W x 3", "", messages::imageShape, false, Hint::none},
  };
  all.insert(all.end(), parameterChecks.begin(), parameterChecks.end());
  all.push_back({"an image of another class than uint16 (after the parameter checks)", "",
                 messages::notUint16, false, Hint::uint16Image});
  return all;
}

// T is the one conversion of every lookup-table module (toEntry).
inline constexpr const char entryConversion[] =
    "  T truncates toward zero and limits to 0..65535, NaN giving 0; each operation\n"
    "  is rounded to double on its own. Channel c of an H x W x 3 image takes\n"
    "  element c of each 1 x 3 parameter.";

}  // namespace lut::description

#endif  // LUT_DESCRIPTION_H
