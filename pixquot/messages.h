// The messages pixquot passes, written once: pixquot.cpp and divide.cpp pass
// them and description.cpp lists them.
#ifndef PIXQUOT_MESSAGES_H
#define PIXQUOT_MESSAGES_H

#include "host/zub.h"

namespace pixquot::messages {

struct Message {
  const char* identifier;
  const char* text;
};

inline constexpr Message tooFewInputs{"Fotrel:pixratio:tooFewInputs", "Too few inputs."};
inline constexpr Message tooManyInputs{"Fotrel:pixratio:tooManyInputs", "Too many inputs."};
inline constexpr Message classMismatch{"Fotrel:pixquot:classMismatch",
                                       "Input argument 2 must have the class of input argument 1."};
inline constexpr Message sizeMismatch{"Fotrel:pixquot:sizeMismatch",
                                      "Input argument 2 must have the size of input argument 1."};
inline constexpr const char complexInput[] = "Ignoring imaginary part of input.";
inline constexpr Message notLoaded{"Fotrel:pixquot:notLoaded",
                                   "pixquot ran out of memory while it was loaded; load it again."};
inline constexpr Message unsupportedClass{"Fotrel:pixquot:unsuppDataType",
                                          "Unsupported data type."};

// Ends the call with the message; never returns.
[[noreturn]] inline void raise(const Message& message) {
  zubErrMsgIdAndTxt(message.identifier, "%s", message.text);
}

}  // namespace pixquot::messages

#endif  // PIXQUOT_MESSAGES_H
