// The shared parts of the fuzz targets. The allocation bound rides on the
// sanitizer's malloc hooks, which see every allocation of the process,
// modules and libraries included.
#include "support.h"

#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace fuzz {
namespace {

// Signed and meaningful only as a difference: freeing a block allocated before the hooks went in
// subtracts bytes that were never added.
std::atomic<long long> liveBytes{0};
std::atomic<long long> boundBase{0};
std::atomic<long long> boundLimit{-1};  // negative: no bound in force

void onMalloc(const volatile void* /*pointer*/, std::size_t size) {
  const long long grown = static_cast<long long>(size);
  // fetch_add returns the old total, so grown is added again to include this allocation. With base
  // 1000, limit 100 and 1050 live, a request for 60 gives 1110 - 1000 = 110 and aborts.
  const long long live = liveBytes.fetch_add(grown) + grown;
  const long long limit = boundLimit.load(std::memory_order_relaxed);
  if (limit >= 0 && live - boundBase.load(std::memory_order_relaxed) > limit) {
    boundLimit.store(-1);  // the report itself allocates
    std::fprintf(stderr,
                 "==fuzz== allocation bound passed: %lld bytes live for this input, bound %lld, "
                 "this allocation %zu bytes\n",
                 live - boundBase.load(), limit, size);
    __sanitizer_print_stack_trace();
    std::abort();
  }
}

void onFree(const volatile void* pointer) {
  liveBytes.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(pointer)));
}

// The counters are constant-initialised, so they are ready before the hooks can fire.
const bool hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;

}  // namespace

AllocationBound::AllocationBound(std::size_t limit) {
  if (!hooksInstalled) fail("the sanitizer's malloc hooks could not be installed");
  // The base goes in before the limit, which switches the check on; otherwise an allocation could
  // be measured against a stale base.
  boundBase.store(liveBytes.load());
  boundLimit.store(static_cast<long long>(limit));
}

AllocationBound::~AllocationBound() { boundLimit.store(-1); }

const std::string& scratchFolder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "qzfuzz-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) fail("cannot make a scratch folder");
    // Static so that the captureless exit handler can reach it, and built before the handler is
    // registered, so it is destroyed only after the handler has run.
    static std::string made(name.data());
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return made;
  }();
  return folder;
}

void writeBytes(const std::string& path, std::string_view bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) fail("cannot write " + path);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first in the test so the file is closed even after a short write, and a failed
  // final flush counts too.
  if (std::fclose(file) != 0 || !written) fail("cannot write " + path);
}

bool sameArray(const qzArray* a, const qzArray* b) {
  if (qzGetClassID(a) != qzGetClassID(b) || qzIsComplex(a) != qzIsComplex(b)) return false;
  if (qz::dimsOf(a) != qz::dimsOf(b)) return false;
  // Class and dimensions already match, so one size serves both arrays: 2 x 3 doubles give 6 * 8 =
  // 48 bytes per part, real or imaginary.
  const std::size_t bytes = qzGetNumberOfElements_w64(a) * qzGetElementSize(a);
  if (bytes == 0) return true;
  if (std::memcmp(qzGetData(a), qzGetData(b), bytes) != 0) return false;
  return !qzIsComplex(a) || std::memcmp(qzGetImagData(a), qzGetImagData(b), bytes) == 0;
}

void fail(const std::string& what) {
  std::fprintf(stderr, "==fuzz== finding: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzz
