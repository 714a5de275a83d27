// The messages lutquot and lutprod pass beside the frame's (lut/messages.h),
// written once: lutscale.cpp passes them and description.cpp lists them.
#ifndef LUTSCALE_MESSAGES_H
#define LUTSCALE_MESSAGES_H

namespace lutscale::messages {

inline constexpr const char row[] = "Input Arg 2 must be a row vector.";
inline constexpr const char triple[] = "Input Arg 2 must be a 1 x 3 array.";

}  // namespace lutscale::messages

#endif  // LUTSCALE_MESSAGES_H
