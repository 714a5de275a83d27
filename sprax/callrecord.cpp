// The call record. Names are kept as pointers to the functions' own name
// literals, so recording costs one atomic store and never allocates.
#include "sprax/callrecord.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<const char*> lastCalled{nullptr};
std::atomic<unsigned long> callCount{0};

// Room for every name the wrapper can hand out (four today).
constexpr int maxNames = 8;
std::atomic<const char*> handedOut[maxNames] = {};

}  // namespace

namespace sprax {

void noteCall(const char* name) {
  lastCalled.store(name, std::memory_order_relaxed);
  callCount.fetch_add(1, std::memory_order_relaxed);
}

void noteHandedOut(const char* name) {
  for (std::atomic<const char*>& slot : handedOut) {
    // An empty slot takes the name; a failed exchange leaves in held the
    // name another thread put there first.
    const char* held = slot.load();
    if (held == nullptr && slot.compare_exchange_strong(held, name)) return;
    if (std::strcmp(held, name) == 0) return;
  }
}

}  // namespace sprax

extern "C" {

void spraxResetCallRecord() {
  lastCalled.store(nullptr);
  callCount.store(0);
}

const char* spraxLastCalled() { return lastCalled.load(); }

unsigned long spraxCallCount() { return callCount.load(); }

bool spraxWasHandedOut(const char* name) {
  if (name == nullptr) return false;
  for (const std::atomic<const char*>& slot : handedOut) {
    const char* held = slot.load();
    if (held != nullptr && std::strcmp(held, name) == 0) return true;
  }
  return false;
}

}  // extern "C"
