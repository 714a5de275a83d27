// A .npy file that becomes shorter while its data are read in parts on the
// worker threads is refused, never read short with zeros in place of the
// lost bytes. The cut is made between the length check and the reads: this
// program's own pread runs a hook before the first read of the data, and the
// other parts' reads wait for it, so the file shrinks at the same point in
// every run. It is a program of its own so that no other test reads through
// the hook.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "file_error.h"
#include "npy.h"
#include "values.h"

namespace {

std::mutex hookMutex;
std::atomic<int> dataReads{0};
// Run once, by the first read after it is set, before that read.
void (*beforeFirstRead)() = nullptr;

using Pread = ssize_t (*)(int, void*, size_t, __off64_t);

}  // namespace

extern "C" ssize_t pread64(int fd, void* buffer, size_t count, __off64_t offset) {
  static const auto real = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, "pread64"));
  {
    const std::lock_guard<std::mutex> lock(hookMutex);
    if (beforeFirstRead != nullptr) {
      void (*hook)() = beforeFirstRead;
      beforeFirstRead = nullptr;
      hook();
    }
  }
  ++dataReads;
  return real(fd, buffer, count, offset);
}

#ifndef __USE_FILE_OFFSET64
// Where off_t is the 64-bit offset already, pread is a name of its own.
extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  return pread64(fd, buffer, count, offset);
}
#endif

namespace {

struct Cut {
  const char* name;
  // Bytes of data left after the cut, as a share of the data.
  std::uint64_t keptNumerator;
  std::uint64_t keptDenominator;
  std::uint64_t bytesLess;  // taken off the end after the share
};

class NpyShrinkTest : public ::testing::TestWithParam<Cut> {};

std::string shrinking;
std::uint64_t shrinkTo = 0;

TEST_P(NpyShrinkTest, AFileCutWhileItsPartsAreReadIsRefused) {
  // Four workers, read by the first move large enough to share them.
  setenv("QZ_NUM_THREADS", "4", 1);
  const Cut& cut = GetParam();
  // 16 MiB of uint32: parts of 2 MiB and more on each of the four workers.
  constexpr std::uint64_t count = std::uint64_t{4} << 20;
  std::string data(count * 4, '\0');
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto value = static_cast<std::uint32_t>(i * 2654435761u) | 1u;
    std::memcpy(&data[i * 4], &value, 4);
  }
  const std::string header =
      qzruntest::npyFile("{'descr': '<u4', 'fortran_order': True, 'shape': (4194304,), }", "");
  shrinking = ::testing::TempDir() + "qzrun_npy_shrinking.npy";
  std::FILE* file = std::fopen(shrinking.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(header.data(), 1, header.size(), file), header.size());
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
  ASSERT_EQ(std::fclose(file), 0);

  shrinkTo = header.size() + data.size() * cut.keptNumerator / cut.keptDenominator - cut.bytesLess;
  {
    const std::lock_guard<std::mutex> lock(hookMutex);
    dataReads = 0;
    beforeFirstRead = [] { ASSERT_EQ(truncate(shrinking.c_str(), shrinkTo), 0); };
  }
  std::string refusal;
  try {
    qzrun::readNpy(shrinking);
  } catch (const qzrun::UsageError& error) {
    refusal = error.what();
  }
  beforeFirstRead = nullptr;
  ASSERT_GT(dataReads.load(), 1) << "the data were not read in parts, so the file was never cut";
  EXPECT_NE(refusal.find("became shorter"), std::string::npos)
      << (refusal.empty() ? "read as if whole" : refusal);
  EXPECT_NE(refusal.find(shrinking), std::string::npos) << refusal;
  std::remove(shrinking.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cuts, NpyShrinkTest,
                         ::testing::Values(Cut{"toHalf", 1, 2, 0}, Cut{"toNoData", 0, 1, 0},
                                           Cut{"byOneByte", 1, 1, 1},
                                           Cut{"toInsideTheFirstPart", 1, 4, 4}),
                         qzruntest::RowName());

}  // namespace
