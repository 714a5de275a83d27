// The one error type of qzrun's own making: a bad command line, literal or
// file. It ends the call it belongs to with exit status 2; a module's own
// errors never take this path.
#ifndef QZRUN_USAGE_ERROR_H
#define QZRUN_USAGE_ERROR_H

#include <stdexcept>
#include <string>

namespace qzrun {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void usageError(const std::string& message) { throw UsageError(message); }

}  // namespace qzrun

#endif  // QZRUN_USAGE_ERROR_H
