// What the two runtime libraries share: the array representation and the
// frame of the module call in progress.
#ifndef QZRUNTIME_INTERNAL_H
#define QZRUNTIME_INTERNAL_H

#include <string>
#include <vector>

#include "host/qz.h"

namespace qz::detail {

class ArrayImpl final : public qzArray {
 public:
  qzClassID classID = qzUNKNOWN_CLASS;
  std::vector<qzSize64> dims;    // at least two, trailing singletons past the second dropped
  std::vector<qzSize32> dims32;  // the same in 32-bit signed sizes, when every one fits
  bool fits32 = false;           // every dimension and the element count fit 32-bit signed
  qzSize64 numElements = 0;
  std::size_t elementSize = 0;
  std::size_t bytes = 0;  // of each part, as asked for
  void* real = nullptr;
  void* imag = nullptr;
  // Length of the mapped block each part lies in, 0 for a part from the
  // ordinary allocator (see memory.h).
  std::size_t realCapacity = 0;
  std::size_t imagCapacity = 0;
  bool borrowed = false;  // the parts belong to the caller (wrapArray)
};

inline ArrayImpl* impl(qzArray* array) { return static_cast<ArrayImpl*>(array); }
inline const ArrayImpl* impl(const qzArray* array) { return static_cast<const ArrayImpl*>(array); }

// The call in progress: every array created while it runs, and its warnings.
struct CallFrame {
  std::vector<ArrayImpl*> created;
  std::vector<std::string> warnings;
};

// The frame of the module call running on this thread, or null between
// calls. Per thread, so that calls of different modules on different threads
// each keep their own arrays and warnings.
QZ_API CallFrame*& currentFrame();

// Raises a host error; inside a call the call frame catches it.
[[noreturn]] QZ_API void raise(std::string identifier, std::string text);

// Raises the host's out-of-memory error, qz:outOfMemory "Out of memory.".
// Takes no memory of its own: both texts fit a string's inline buffer.
[[noreturn]] QZ_API void raiseOutOfMemory();

// Marks a place where the host is about to take memory: throws std::bad_alloc
// when the allocation-failure hook (qz::failAllocationAfter) picks it.
QZ_API void allocationPoint();

// Frees an array and takes it off the current frame's list.
QZ_API void destroy(ArrayImpl* array);

}  // namespace qz::detail

#endif  // QZRUNTIME_INTERNAL_H
