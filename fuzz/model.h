// A plain reference model of the four modules, written from their documented
// rules (checks in order, messages, arithmetic, the table cache), to judge
// every outcome the module-boundary fuzzer sees. It shares no code with the
// modules.
#ifndef FUZZ_MODEL_H
#define FUZZ_MODEL_H

#include <cstdint>
#include <string>
#include <vector>

#include "qzembed/embedding.h"

namespace model {

enum class Module { pixquot, lutquot, lutprod, lutcurve };
const char* nameOf(Module module);

// What a call should give. For a result, each element's allowed values:
// one, or two where the accelerated path may round a tie to even.
struct Expected {
  bool ok = false;
  std::string identifier;
  std::string message;
  std::vector<std::string> warnings;
  qzClassID resultClass = qzUNKNOWN_CLASS;
  std::vector<qzSize64> dims;
  // Bytes of each element's first and second allowed value.
  std::vector<std::uint64_t> first;
  std::vector<std::uint64_t> second;
};

// The outcome of calling the module on the inputs, whatever earlier calls
// left in its tables. accelerated: the wrapper's functions may serve pixquot
// (ties of uint8, int16, uint16 may then go to even).
Expected expect(Module module, const std::vector<const qzArray*>& inputs, bool accelerated);

// The difference between outcome and expected, or "" when they agree.
std::string compare(const Expected& expected, const qz::CallResult& outcome);

}  // namespace model

#endif  // FUZZ_MODEL_H
