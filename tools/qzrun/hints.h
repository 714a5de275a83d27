// Hints: qzrun's own line after a module's refusal, where the module speaks
// in fixed words and qzrun can see why from the inputs. The module's text is
// never changed; the hint follows it.
#ifndef QZRUN_HINTS_H
#define QZRUN_HINTS_H

#include <string>
#include <vector>

#include "qzembed/embedding.h"

namespace qzrun {

// The failed call as the hint sees it.
struct RefusedCall {
  std::string module;  // function name
  std::string identifier;
  std::string message;
  std::vector<std::string> arguments;  // as given
  std::vector<const qzArray*> inputs;
};

// The hint for a refused call, or "" when there is none. It may hold
// several lines (no final line feed).
std::string hintFor(const RefusedCall& call);

}  // namespace qzrun

#endif  // QZRUN_HINTS_H
