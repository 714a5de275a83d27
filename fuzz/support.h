// What every fuzz target shares: a bound on the memory one input may take,
// a scratch folder of its own, whole-file writes, and array comparison.
#ifndef FUZZ_SUPPORT_H
#define FUZZ_SUPPORT_H

#include <cstddef>
#include <string>
#include <string_view>

#include "qzembed/embedding.h"

namespace fuzz {

// While one lives, the bytes allocated and not yet freed since it was made
// may not pass limit: the first allocation beyond that prints its stack and
// aborts, which libFuzzer reports as a finding with the input that caused it.
// Memory must follow what an input really holds, never what it claims.
class AllocationBound {
 public:
  explicit AllocationBound(std::size_t limit);
  ~AllocationBound();
  AllocationBound(const AllocationBound&) = delete;
  AllocationBound& operator=(const AllocationBound&) = delete;
};

// A folder of this process's own, made once, removed at exit.
const std::string& scratchFolder();

// Writes the bytes to path, replacing what was there; aborts on failure,
// since a target that cannot write its input tests nothing.
void writeBytes(const std::string& path, std::string_view bytes);

// True when the two arrays hold the same class, dimensions, complexity and
// bytes (so NaN payloads and signed zeros count).
bool sameArray(const qzArray* a, const qzArray* b);

// Prints the finding and aborts, so libFuzzer keeps the input.
[[noreturn]] void fail(const std::string& what);

}  // namespace fuzz

#endif  // FUZZ_SUPPORT_H
