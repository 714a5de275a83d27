// Loaded before everything else into a qzrun under test (LD_PRELOAD): makes
// one allocation that libtiff asks for fail, as a full memory would, to show
// how qzrun reports it. QZTEST_FAIL_LIBTIFF_ALLOCATION=N fails the Nth
// allocation made from libtiff's code (counted from 0; -1 fails none), and
// QZTEST_ALLOCATION_COUNT_FILE, if set, receives at exit how many libtiff
// made, so a test knows when it has failed each one once. libtiff 4.5 itself
// dereferences a null pointer after some of its allocations fail; a crash
// whose faulting instruction lies in libtiff is written to
// QZTEST_CRASH_FILE, so a test can tell it from a fault of qzrun's.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
}

namespace {

long failAt = -2;  // -2: not read yet
long seen = 0;
__attribute__((tls_model("initial-exec"))) __thread bool inside = false;

bool fromLibtiff(void* caller) {
  Dl_info info{};
  return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "libtiff") != nullptr;
}

// Whether the allocation asked for from `caller` is the one to fail.
bool failsNow(void* caller) {
  if (inside) return false;
  inside = true;
  if (failAt == -2) {
    const char* value = std::getenv("QZTEST_FAIL_LIBTIFF_ALLOCATION");
    failAt = value != nullptr ? std::atol(value) : -3;
  }
  bool fails = false;
  if (failAt != -3 && fromLibtiff(caller)) fails = seen++ == failAt;
  inside = false;
  return fails;
}

void noteCrash(int /*signal*/, siginfo_t* /*info*/, void* context) {
  const auto* machine = &static_cast<ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
  void* at = reinterpret_cast<void*>(machine->gregs[REG_RIP]);
#elif defined(__i386__)
  void* at = reinterpret_cast<void*>(machine->gregs[REG_EIP]);
#else
  void* at = nullptr;
#endif
  const char* path = std::getenv("QZTEST_CRASH_FILE");
  if (path != nullptr && at != nullptr && fromLibtiff(at)) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      const char text[] = "libtiff\n";
      if (write(fd, text, sizeof text - 1) < 0) {
        // Nothing more to do: the crash goes on either way.
      }
      close(fd);
    }
  }
  // SA_RESETHAND: the instruction faults again, now with the default action.
}

__attribute__((constructor)) void watchCrashes() {
  if (std::getenv("QZTEST_CRASH_FILE") == nullptr) return;
  struct sigaction action {};
  action.sa_sigaction = noteCrash;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGBUS, &action, nullptr);
}

__attribute__((destructor)) void reportCount() {
  const char* path = std::getenv("QZTEST_ALLOCATION_COUNT_FILE");
  if (path == nullptr) return;
  if (std::FILE* file = std::fopen(path, "w")) {
    std::fprintf(file, "%ld\n", seen);
    std::fclose(file);
  }
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  if (failsNow(__builtin_return_address(0))) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  if (failsNow(__builtin_return_address(0))) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
  if (failsNow(__builtin_return_address(0))) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(block, size);
}

}  // extern "C"
