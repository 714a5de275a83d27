// The messages lutcurve passes beside the frame's (lut/messages.h), written
// once: lutcurve.cpp passes them and description.cpp lists them. The word
// "k" stands for the number of the parameter's argument, 2 to 6.
#ifndef LUTCURVE_MESSAGES_H
#define LUTCURVE_MESSAGES_H

namespace lutcurve::messages {

inline constexpr const char scalar[] = "Input Arg k must be a scalar.";
inline constexpr const char triple[] = "Input Arg k must be a 1 x 3 array.";

}  // namespace lutcurve::messages

#endif  // LUTCURVE_MESSAGES_H
