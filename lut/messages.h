// The messages of the lookup-table frame, written once: the frame passes
// them, and each lookup-table module's description lists them. A module's
// own messages are in its folder, beside its code.
#ifndef LUT_MESSAGES_H
#define LUT_MESSAGES_H

#include <cstddef>

namespace lut::messages {

inline constexpr const char tooFewInputs[] = "Too few input arguments.";
inline constexpr const char tooManyInputs[] = "Too many input arguments.";
inline constexpr const char complexImage[] = "Ignoring imaginary part of input.";
inline constexpr const char imageShape[] = "Input Arg 1 must be a 2-D array or an M x N x 3 array.";
inline constexpr const char notUint16[] = "\nUses only uint16 for now!!!\n ";

// A message of one argument, written once as a pattern whose word "k" stands
// for the argument's number, as the descriptions list it.
struct Numbered {
  char text[128];
};

// pattern with its first word "k" replaced by number (1 to 99).
inline Numbered numbered(const char* pattern, int number) {
  Numbered message{};
  std::size_t out = 0;
  bool replaced = false;
  for (std::size_t in = 0; pattern[in] != '\0' && out + 3 < sizeof message.text; ++in) {
    const bool word = !replaced && pattern[in] == 'k' && in > 0 && pattern[in - 1] == ' ' &&
                      pattern[in + 1] == ' ';
    if (!word) {
      message.text[out++] = pattern[in];
      continue;
    }
    if (number >= 10) message.text[out++] = static_cast<char>('0' + number / 10 % 10);
    message.text[out++] = static_cast<char>('0' + number % 10);
    replaced = true;
  }
  return message;
}

}  // namespace lut::messages

#endif  // LUT_MESSAGES_H
