// libqz: the memory behind array parts, and the allocation-failure hook.
// Large parts are blocks mapped from the system, so every one starts on a
// page boundary: inputs and results sit at the same offset modulo 4 KiB, and
// a kernel's loads never wait on its stores to other addresses with the same
// low twelve bits (4K aliasing). Freed large blocks are kept in a small store,
// capped in bytes (QZ_KEEP_FREED_MIB), so that a session of calls reuses its
// results' memory instead of paying a page fault for every 4 KiB of every new
// result, while a long-lived process (a Dask worker) gives the rest back.
#include "memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <type_traits>

#include "internal.h"
#include "qzembed/embedding.h"
#include "qzembed/sanitizer.h"
#include "workers/pool.h"

#ifdef QZ_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace qz {
namespace {

constexpr std::size_t pageBytes = 4096;
constexpr std::size_t hugePageBytes = std::size_t{2} << 20;
// Parts from this size on are mapped blocks. Below it the ordinary allocator
// serves them from its free lists, compactly and without a system call. Above
// it glibc maps many blocks afresh (a 32-bit process every block of 512 KiB
// or more, a 64-bit one those above a threshold of at most 32 MiB), and a
// fresh mapping pays a zeroed page fault per 4 KiB touched: a 512 x 512 uint16
// call in the 32-bit build took 129 faults and 1.3 ns per element that way,
// none and 0.5 ns from a kept block.
constexpr std::size_t largePartBytes = std::size_t{256} << 10;
// Alignment of small uninitialised parts: enough for any vector width.
constexpr std::size_t smallAlignment = 64;

// The store of freed blocks: at most this many, holding at most the limit
// in bytes, 256 MiB unless QZ_KEEP_FREED_MIB says otherwise: enough for the
// results of a session of 4096 x 4096 double calls, little beside what a
// worker process of a cluster holds for its own data.
constexpr std::size_t storeBlocks = 8;
constexpr std::size_t defaultKeptMiB = 256;

// QZ_KEEP_FREED_MIB as bytes: a whole number of MiB from 0 (keep nothing)
// up; unset, empty or anything else gives the default, as a bad thread count
// does: the host has no way to report it but by failing calls.
std::size_t keptLimitFrom(const char* setting) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  constexpr std::size_t fallback = defaultKeptMiB * mib;
  if (setting == nullptr || *setting < '0' || *setting > '9') return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(setting, &end, 10);
  if (*end != '\0') return fallback;
  const std::size_t most = std::numeric_limits<std::size_t>::max() / mib;
  return value > most ? most * mib : static_cast<std::size_t>(value) * mib;
}

std::size_t roundUp(std::size_t bytes, std::size_t multiple) {
  return (bytes + multiple - 1) / multiple * multiple;
}

// Blocks from this size on are whole huge pages. A fresh block of small pages
// pays a fault per 4 KiB on first touch, and on this kind of machine each
// costs about 1.9 us: writing a fresh 1 MiB block took 480 us that way, 84 us
// as one huge page (zeroing all of its 2 MiB included). From 1 MiB a block
// holds at most twice its part; below it the waste would grow to eightfold
// at 256 KiB, so smaller blocks stay on small pages.
constexpr std::size_t hugeBlockBytes = std::size_t{1} << 20;

// Blocks of 1 MiB or more are whole huge pages, so the last one can be a huge
// page too; smaller ones whole small pages.
std::size_t capacityFor(std::size_t bytes) {
  return roundUp(bytes, bytes >= hugeBlockBytes ? hugePageBytes : pageBytes);
}

// A stored block of capacity serves a part of `needed` (its rounded size) when
// it wastes at most a quarter of that: a block much larger than its use would
// hold memory the process does not need.
bool fits(std::size_t capacity, std::size_t needed) {
  return capacity >= needed && capacity - needed <= needed / 4;
}

// Under AddressSanitizer the bytes of a block past its part, and the whole of
// a stored block, are marked unusable, so an overrun or a use after free is
// caught as it would be in a block from the ordinary allocator.
void markUsable(void* data, std::size_t bytes) {
#ifdef QZ_ADDRESS_SANITIZER
  ASAN_UNPOISON_MEMORY_REGION(data, bytes);
#else
  (void)data;
  (void)bytes;
#endif
}
void markUnusable(void* data, std::size_t bytes) {
#ifdef QZ_ADDRESS_SANITIZER
  ASAN_POISON_MEMORY_REGION(data, bytes);
#else
  (void)data;
  (void)bytes;
#endif
}

#ifdef MAP_POPULATE
constexpr int populateSmall = MAP_POPULATE;
#else
constexpr int populateSmall = 0;
#endif

// A new block of the capacity, zero-filled by the kernel; null when the
// system refuses.
void* mapBlock(std::size_t capacity) {
  constexpr int protection = PROT_READ | PROT_WRITE;
  constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  if (capacity % hugePageBytes != 0) {
    // Below a huge page's worth, the pages are made at once, in one system
    // call, rather than faulted in one by one as the result is written: each
    // fault costs about 1.9 us here, the whole of a 512 KiB block's zeroing
    // in one call a fraction of its 128 faults. Every byte of a large part is
    // written by its creator, so nothing is made that would stay untouched.
    void* block = mmap(nullptr, capacity, protection, flags | populateSmall, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
  }
  // Mapped with room to spare and trimmed at both ends, so the block starts on
  // a huge-page boundary.
  const std::size_t span = capacity + hugePageBytes - pageBytes;
  void* mapped = mmap(nullptr, span, protection, flags, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + hugePageBytes - 1) / hugePageBytes * hugePageBytes;
  const std::size_t head = aligned - start;
  const std::size_t tail = span - head - capacity;
  if (head != 0) munmap(mapped, head);
  if (tail != 0) munmap(reinterpret_cast<void*>(aligned + capacity), tail);
  void* block = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  // Refused where the kernel has no transparent huge pages: the block then
  // stays on small pages, which is correct, only slower.
  madvise(block, capacity, MADV_HUGEPAGE);
#endif
  return block;
}

void unmapBlock(void* data, std::size_t capacity) {
  markUsable(data, capacity);
  munmap(data, capacity);
}

// The freed blocks, the one freed longest ago first, and the mapped bytes in
// use. The store
// never lets the process hold more than it would without it: a block is
// mapped only after stored blocks are given back until stored plus live plus
// the new block fit within the most that was ever live at once (counting the
// new block).
class Store {
 public:
  constexpr Store() = default;

  // A stored block that fits, taken out of the store; null when none does.
  detail::Part take(std::size_t needed) {
    std::lock_guard<std::mutex> lock(mutex_);
    readLimit();
    std::size_t best = count_;
    for (std::size_t i = 0; i < count_; ++i) {
      if (fits(blocks_[i].capacity, needed) &&
          (best == count_ || blocks_[i].capacity < blocks_[best].capacity)) {
        best = i;
      }
    }
    if (best == count_) return {};
    const detail::Part part = blocks_[best];
    std::copy(blocks_ + best + 1, blocks_ + count_, blocks_ + best);
    --count_;
    storedBytes_ -= part.capacity;
    liveBytes_ += part.capacity;
    return part;
  }

  // Makes room for a new block of the capacity and maps it. When the system
  // refuses, every stored block goes back before it is asked once more: kept
  // blocks must never be why an array cannot be made.
  void* map(std::size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t earlierPeak = peakBytes_;
    peakBytes_ = std::max(peakBytes_, liveBytes_ + capacity);
    while (count_ > 0 && liveBytes_ + storedBytes_ + capacity > peakBytes_) {
      // The smallest block that is enough on its own, else the largest, so
      // that as much as possible stays.
      const std::size_t excess = liveBytes_ + storedBytes_ + capacity - peakBytes_;
      std::size_t pick = 0;
      for (std::size_t i = 1; i < count_; ++i) {
        const std::size_t size = blocks_[i].capacity;
        const std::size_t picked = blocks_[pick].capacity;
        const bool enough = size >= excess;
        if (picked >= excess ? enough && size < picked : enough || size > picked) pick = i;
      }
      unmapBlock(blocks_[pick].data, blocks_[pick].capacity);
      storedBytes_ -= blocks_[pick].capacity;
      std::copy(blocks_ + pick + 1, blocks_ + count_, blocks_ + pick);
      --count_;
    }
    void* block = mapBlock(capacity);
    if (block == nullptr && count_ > 0) {
      unmapAll();
      block = mapBlock(capacity);
    }
    if (block == nullptr) {
      peakBytes_ = earlierPeak;
      return nullptr;
    }
    liveBytes_ += capacity;
    return block;
  }

  // Keeps a freed block for reuse, giving back the blocks freed longest ago
  // until it fits: the blocks of an earlier, larger step must not fill the
  // store for good, or every block freed after them would be unmapped and the
  // next array of its size would fault in afresh. A block larger than the
  // whole store, or one freed once the store is closed, goes straight back.
  void give(detail::Part part) {
    std::lock_guard<std::mutex> lock(mutex_);
    readLimit();
    liveBytes_ -= part.capacity;
    if (closed_ || part.capacity > limit_) {
      unmapBlock(part.data, part.capacity);
      return;
    }
    while (count_ == storeBlocks || storedBytes_ + part.capacity > limit_) unmapOldest();
    markUnusable(part.data, part.capacity);
    blocks_[count_++] = part;
    storedBytes_ += part.capacity;
  }

  // Gives every stored block back. The most ever live starts again from what
  // is live now, so the blocks of an earlier, larger session are not kept for
  // its sake, and the limit is read again from the environment.
  void releaseAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    unmapAll();
    peakBytes_ = liveBytes_;
    limitRead_ = false;
  }

  // From now on freed blocks go straight back to the system.
  void close() {
    releaseAll();
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }

  CachedBlocks contents() {
    std::lock_guard<std::mutex> lock(mutex_);
    readLimit();
    return {count_, storedBytes_, limit_};
  }

 private:
  // With the mutex held: the limit, read at first need.
  void readLimit() {
    if (limitRead_) return;
    limit_ = keptLimitFrom(std::getenv("QZ_KEEP_FREED_MIB"));
    limitRead_ = true;
  }

  // With the mutex held, and at least one block stored.
  void unmapOldest() {
    unmapBlock(blocks_[0].data, blocks_[0].capacity);
    storedBytes_ -= blocks_[0].capacity;
    std::copy(blocks_ + 1, blocks_ + count_, blocks_);
    --count_;
  }

  // With the mutex held.
  void unmapAll() {
    for (std::size_t i = 0; i < count_; ++i) unmapBlock(blocks_[i].data, blocks_[i].capacity);
    count_ = 0;
    storedBytes_ = 0;
  }

  std::mutex mutex_;
  detail::Part blocks_[storeBlocks] = {};
  std::size_t count_ = 0;
  std::size_t storedBytes_ = 0;
  std::size_t liveBytes_ = 0;
  std::size_t peakBytes_ = 0;
  std::size_t limit_ = 0;
  bool limitRead_ = false;
  bool closed_ = false;
};

// Constant-initialised and never destroyed, so arrays freed by other static
// destructors, in whatever order they run, still find it.
static_assert(std::is_trivially_destructible_v<Store>);
Store store;

// Gives the stored blocks back when libqz is unloaded or the process ends.
struct StoreCloser {
  ~StoreCloser() { store.close(); }
} storeCloser;

// The allocation-failure hook: allocations left before the one that fails,
// or negative when it is off.
std::atomic<long> allocationsBeforeFailure{-1};

}  // namespace

namespace detail {

void allocationPoint() {
  long left = allocationsBeforeFailure.load(std::memory_order_relaxed);
  if (left < 0) return;
  if (left == 0) {
    allocationsBeforeFailure.store(-1, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  allocationsBeforeFailure.store(left - 1, std::memory_order_relaxed);
}

// A reused block is zero-filled by the worker threads together, in parts of
// at least this many bytes (one part, on the calling thread, below twice
// that): one thread clears memory at a fraction of what the memory bus
// takes. The workers only write zeros into memory that no one holds yet;
// every other host service stays on the calling thread.
constexpr std::uint64_t clearPartBytes = std::uint64_t{4} << 20;

void clearBlock(void* data, std::size_t bytes) {
  auto* start = static_cast<unsigned char*>(data);
  workers::forEachPart(
      bytes, clearPartBytes,
      [start](unsigned, std::uint64_t first, std::uint64_t count) {
        std::memset(start + first, 0, static_cast<std::size_t>(count));
      },
      workers::hostPool);
}

Part allocatePart(std::size_t bytes, bool zero) {
  allocationPoint();
  bytes = std::max<std::size_t>(bytes, 1);
  if (bytes < largePartBytes) {
    // Zero-filled from calloc, which knows when its memory is already zero.
    void* data = zero ? std::calloc(bytes, 1)
                      : std::aligned_alloc(smallAlignment, roundUp(bytes, smallAlignment));
    if (data == nullptr) throw std::bad_alloc();
    return {data, 0};
  }
  if (bytes > std::numeric_limits<std::size_t>::max() - 2 * hugePageBytes) throw std::bad_alloc();
  const std::size_t capacity = capacityFor(bytes);

  Part part = store.take(capacity);
  if (part.data != nullptr) {
    markUsable(part.data, bytes);
    // A reused block holds an earlier array's values.
    if (zero) clearBlock(part.data, bytes);
    return part;
  }
  part.data = store.map(capacity);
  if (part.data == nullptr) throw std::bad_alloc();
  part.capacity = capacity;
  // A fresh block is zero already: the kernel maps zeroed pages on first touch.
  markUsable(part.data, bytes);
  markUnusable(static_cast<char*>(part.data) + bytes, capacity - bytes);
  return part;
}

void releasePart(Part part) noexcept {
  if (part.data == nullptr) return;
  if (part.capacity == 0) {
    std::free(part.data);
  } else {
    store.give(part);
  }
}

}  // namespace detail

CachedBlocks cachedBlocks() { return store.contents(); }

void releaseCachedBlocks() { store.releaseAll(); }

void failAllocationAfter(long count) {
  allocationsBeforeFailure.store(count < 0 ? -1 : count, std::memory_order_relaxed);
}

bool allocationFailurePending() {
  return allocationsBeforeFailure.load(std::memory_order_relaxed) >= 0;
}

}  // namespace qz
