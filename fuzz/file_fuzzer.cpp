// One reader of qzrun's file arguments, fed the fuzzer's bytes as a file with
// the extension FUZZ_EXTENSION (".npy", ".png", ".tif"), through the entry
// point qzrun itself uses. Oracles: a clean refusal or an array; memory
// bounded by what the bytes can hold; and every array read is written back in
// the same format and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "arguments.h"
#include "support.h"
#include "usage_error.h"

#ifndef FUZZ_EXTENSION
#error "FUZZ_EXTENSION: the file extension this reader target feeds"
#endif

namespace {

// A .npy file holds its data as they stand. A compressed image may expand
// by deflate's 1032:1, or by up to 4096 bytes per LZW code of at least one
// byte; a TIFF codec with no such bound (zstd, LZMA, ...) is held by the
// reader to 65536:1 before anything is allocated, and TIFF samples of fewer
// than 8 bits take a byte each once read. The array read and the one read
// back both count. The margin covers the libraries' own state.
constexpr std::size_t margin = std::size_t{16} << 20;
std::size_t expansion() {
  const std::string_view extension(FUZZ_EXTENSION);
  if (extension == ".npy") return 8;
  if (extension == ".tif") return 2 * 8 * 65536 + 8;
  return 2 * 4096 + 8;
}

qz::ArrayPtr readOrRefuse(const std::string& path) {
  try {
    return qzrun::loadArgument(path);
  } catch (const qzrun::UsageError&) {
  } catch (const qz::HostError&) {
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = fuzz::scratchFolder() + "/input" FUZZ_EXTENSION;
  const std::string copy = fuzz::scratchFolder() + "/copy" FUZZ_EXTENSION;
  fuzz::writeBytes(input, std::string_view(reinterpret_cast<const char*>(data), size));

  fuzz::AllocationBound bound(margin + expansion() * size);
  const qz::ArrayPtr array = readOrRefuse(input);
  if (!array) return 0;
  try {
    qzrun::writeResult(copy, array.get());
  } catch (const std::exception& error) {
    fuzz::fail(std::string("an array read from " FUZZ_EXTENSION " cannot be written back: ") +
               error.what());
  }
  const qz::ArrayPtr again = readOrRefuse(copy);
  if (!again) fuzz::fail("a file written from an array read cannot be read back");
  if (!fuzz::sameArray(array.get(), again.get())) {
    fuzz::fail("an array written and read back differs from the one read");
  }
  return 0;
}
