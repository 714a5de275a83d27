// The handler of SIGINT, SIGTERM and SIGHUP and the names it removes. Every
// name lives in a fixed table filled before the file it names is created
// (under Uninterrupted), so the handler reads only memory that is complete
// and calls only unlink, write, signal, sigprocmask and raise.
#include "interruption.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace qzrun {
namespace {

constexpr int caught[] = {SIGINT, SIGTERM, SIGHUP};

// The temporaries a process holds at once: one result at a time, with room
// to spare.
constexpr int slotCount = 8;
// Longer names are refused before the file is made; no folder path used
// for results comes near it.
constexpr std::size_t slotBytes = 4096;

// Every member initialised, so the table is zero-initialised at load and
// a start that writes no result touches none of its pages.
struct Slot {
  std::atomic<bool> taken{false};  // owned by a TemporaryName
  std::atomic<bool> held{false};   // path is complete and names our file
  char path[slotBytes] = {};
};

Slot slots[slotCount];

std::atomic<int> received{0};
std::atomic<int> uninterrupted{0};  // Uninterrupted stretches running
std::atomic<bool> deferred{false};
std::atomic<int> wakeFd{-1};

std::atomic<const char*> batchName{nullptr};
std::atomic<long> batchLine{0};
std::string batchNameKept;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<long>::is_always_lock_free &&
                  std::atomic<const char*>::is_always_lock_free,
              "a signal handler may use only lock-free atomics");

void say(const char* text) {
  const std::size_t length = std::strlen(text);
  for (std::size_t done = 0; done < length;) {
    const ssize_t wrote = write(STDERR_FILENO, text + done, length - done);
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

// A number in decimal into buffer, without the C library's formatting,
// which a handler may not use.
const char* decimal(long value, char (&buffer)[24]) {
  char* at = buffer + sizeof buffer - 1;
  *at = '\0';
  unsigned long rest = value < 0 ? 0UL - static_cast<unsigned long>(value) : value;
  do {
    *--at = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  if (value < 0) *--at = '-';
  return at;
}

void removeHeld() {
  for (Slot& slot : slots) {
    if (slot.held.exchange(false)) unlink(slot.path);
  }
}

void onSignal(int signal) {
  const int saved = errno;
  int none = 0;
  received.compare_exchange_strong(none, signal);
  if (deferred.load()) {
    const int fd = wakeFd.load();
    if (fd >= 0 && write(fd, "!", 1) < 0) {
      // A full pipe has woken the loop already.
    }
    errno = saved;
    return;
  }
  // Inside an Uninterrupted stretch, its end acts on the signal.
  if (uninterrupted.load() == 0) endByInterruption(received.load());
  errno = saved;
}

}  // namespace

void catchInterruptions() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = onSignal;
  // A handler that returns (a signal noted for later) leaves the call it
  // cut to go on, so output is never lost to EINTR; poll is never restarted,
  // and the map loop wakes by its pipe anyway.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : caught) sigaddset(&action.sa_mask, signal);
  for (const int signal : caught) {
    struct sigaction previous {};
    // A signal ignored when qzrun started (nohup, a background job) stays
    // ignored.
    if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

int deferInterruptions() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  wakeFd = ends[1];
  deferred = true;
  // A signal that came before the pipe was there still wakes the loop.
  if (received.load() != 0 && write(ends[1], "!", 1) < 0) {
  }
  return ends[0];
}

int interruption() { return received.load(); }

void endByInterruption(int signal) {
  removeHeld();
  const char* name = batchName.load();
  say("qzrun: interrupted by ");
  say(signalName(signal));
  if (name != nullptr && batchLine.load() > 0) {
    char number[24];
    say(" at ");
    say(name);
    say(":");
    say(decimal(batchLine.load(), number));
    say("; the lines before it are done");
  }
  say("\n");
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);
}

void noteBatch(const std::string& name) {
  batchName = nullptr;
  batchNameKept = name;
  batchName = batchNameKept.c_str();
}

void noteBatchLine(long line) { batchLine = line; }

bool TemporaryName::hold(const std::string& path) {
  release();
  if (path.size() >= slotBytes) return false;
  for (int i = 0; i < slotCount; ++i) {
    bool free = false;
    if (!slots[i].taken.compare_exchange_strong(free, true)) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    slots[i].held = true;
    slot_ = i;
    return true;
  }
  return false;
}

void TemporaryName::release() {
  if (slot_ < 0) return;
  slots[slot_].held = false;
  slots[slot_].taken = false;
  slot_ = -1;
}

Uninterrupted::Uninterrupted() {
  ++uninterrupted;
  // Seen here, a signal that came just before finds nothing half made.
  if (received.load() != 0 && !deferred.load()) endByInterruption(received.load());
}

Uninterrupted::~Uninterrupted() {
  --uninterrupted;
  if (received.load() != 0 && !deferred.load()) endByInterruption(received.load());
}

}  // namespace qzrun
