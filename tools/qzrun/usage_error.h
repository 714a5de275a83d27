// The one error type of qzrun's own making: a bad command line, literal or
// file. It ends the call it belongs to with exit status 2; a module's own
// errors never take this path.
#ifndef QZRUN_USAGE_ERROR_H
#define QZRUN_USAGE_ERROR_H

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qzrun {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void usageError(const std::string& message) { throw UsageError(message); }

// How much of a word a message quotes: an argument may be megabytes long,
// and a message must stay a line.
constexpr std::size_t quotedMost = 200;

// text in single quotes; a longer one is cut to its first quotedMost
// characters, with "..." and its length after the quote.
inline std::string quotedPart(std::string_view text) {
  if (text.size() <= quotedMost) return "'" + std::string(text) + "'";
  return "'" + std::string(text.substr(0, quotedMost)) + "...' (" + std::to_string(text.size()) +
         " characters)";
}

// text in single quotes, cut as above to the stretch around character at
// (from 0), which the message names as where the fault is.
inline std::string quotedPart(std::string_view text, std::size_t at) {
  if (text.size() <= quotedMost) return "'" + std::string(text) + "'";
  const std::size_t from = at > quotedMost / 2 ? at - quotedMost / 2 : 0;
  const std::string_view shown = text.substr(from, quotedMost);
  return std::string("'") + (from > 0 ? "..." : "") + std::string(shown) +
         (from + shown.size() < text.size() ? "..." : "") + "' (" + std::to_string(text.size()) +
         " characters, the fault at character " + std::to_string(at + 1) + ")";
}

}  // namespace qzrun

#endif  // QZRUN_USAGE_ERROR_H
