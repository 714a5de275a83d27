// The memory behind array parts, as libqz hands it out: small parts from the
// ordinary allocator, large ones as page-aligned blocks mapped from the system
// (huge-page backed from 1 MiB), and a bounded store of freed large blocks
// that the next array of a fitting size reuses.
#ifndef QZRUNTIME_MEMORY_H
#define QZRUNTIME_MEMORY_H

#include <cstddef>

namespace qz::detail {

// Memory for one part of an array. capacity is 0 for a part from the ordinary
// allocator, else the length of the mapped block it lies at the start of.
struct Part {
  void* data = nullptr;
  std::size_t capacity = 0;
};

// A part of at least `bytes` bytes (at least one), zero-filled when zero is
// set. Throws std::bad_alloc when memory is short, or when the test hook says
// so; nothing is held then.
Part allocatePart(std::size_t bytes, bool zero);

// Gives a part back; a large block may be kept for reuse. A null part is
// ignored.
void releasePart(Part part) noexcept;

}  // namespace qz::detail

#endif  // QZRUNTIME_MEMORY_H
