// The memory behind arrays: large parts page-aligned (2 MiB-aligned from
// 2 MiB), freed blocks reused by arrays that fit them and never by one that
// does not, zeros wherever they are promised, and a store that stays bounded.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/qz.h"
#include "moduletest.h"
#include "sanitizer.h"

namespace {

using qztest::scalar;
using qztest::succeeded;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;
constexpr std::size_t largePart = 256 * KiB;

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

qz::ArrayPtr bytesArray(std::size_t bytes, bool zero, qzComplexity complexity = qzREAL) {
  const qzSize64 dims[2] = {bytes, 1};
  return qz::ArrayPtr(zero ? qzCreateNumericArray_w64(2, dims, qzUINT8_CLASS, complexity)
                           : qzCreateUninitNumericArray_w64(2, dims, qzUINT8_CLASS, complexity));
}

bool allBytes(const void* data, std::size_t bytes, unsigned char value) {
  const auto* p = static_cast<const unsigned char*>(data);
  return std::all_of(p, p + bytes, [value](unsigned char b) { return b == value; });
}

class Blocks : public ::testing::Test {
 protected:
  void SetUp() override { qz::releaseCachedBlocks(); }
  void TearDown() override { qz::releaseCachedBlocks(); }
};

TEST_F(Blocks, EveryPartOfALargeArrayIsPageAlignedAndFromOneMiBOnHugePageAligned) {
  for (std::size_t bytes :
       {largePart, largePart + 1, MiB - 1, MiB, MiB + 3, 2 * MiB - 1, 2 * MiB, 33 * MiB + 5}) {
    for (bool zero : {false, true}) {
      qz::ArrayPtr array = bytesArray(bytes, zero, qzCOMPLEX);
      const std::size_t alignment = bytes >= MiB ? 2 * MiB : 4 * KiB;
      EXPECT_EQ(address(qzGetData(array.get())) % alignment, 0u) << bytes << " bytes";
      EXPECT_EQ(address(qzGetImagData(array.get())) % alignment, 0u) << bytes << " bytes";
      if (zero) {
        EXPECT_TRUE(allBytes(qzGetData(array.get()), bytes, 0)) << bytes << " bytes";
        EXPECT_TRUE(allBytes(qzGetImagData(array.get()), bytes, 0)) << bytes << " bytes";
      }
    }
  }
}

TEST_F(Blocks, AReusedBlockIsZeroWhereZerosArePromised) {
  // The last size is cleared in parts over the worker threads, the last part
  // ending off any page boundary.
  for (std::size_t bytes : {largePart, 3 * MiB, 25 * MiB + 12345}) {
    qz::ArrayPtr used = bytesArray(bytes, false, qzCOMPLEX);
    std::memset(qzGetData(used.get()), 0xFF, bytes);
    std::memset(qzGetImagData(used.get()), 0xFF, bytes);
    const void* real = qzGetData(used.get());
    used.reset();

    qz::ArrayPtr zeroed = bytesArray(bytes, true, qzCOMPLEX);
    // The real part takes the block the earlier real part left.
    EXPECT_EQ(qzGetData(zeroed.get()), real) << bytes << " bytes: the freed block was not reused";
    EXPECT_TRUE(allBytes(qzGetData(zeroed.get()), bytes, 0)) << bytes << " bytes";
    EXPECT_TRUE(allBytes(qzGetImagData(zeroed.get()), bytes, 0)) << bytes << " bytes";
  }
}

struct FitCase {
  const char* name;
  std::size_t freed;
  std::size_t asked;
  bool reused;
};

class BlockFit : public ::testing::TestWithParam<FitCase> {
 protected:
  void SetUp() override { qz::releaseCachedBlocks(); }
  void TearDown() override { qz::releaseCachedBlocks(); }
};

TEST_P(BlockFit, AFreedBlockServesOnlyAnArrayItHoldsWithLittleToSpare) {
  const FitCase& c = GetParam();
  qz::ArrayPtr first = bytesArray(c.freed, false);
  const void* block = qzGetData(first.get());
  first.reset();
  qz::ArrayPtr second = bytesArray(c.asked, false);
  EXPECT_EQ(qzGetData(second.get()) == block, c.reused);
  // Every byte asked for is there to write, whichever block it came from.
  std::memset(qzGetData(second.get()), 0x5A, c.asked);
  EXPECT_TRUE(allBytes(qzGetData(second.get()), c.asked, 0x5A));
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockFit,
                         ::testing::Values(FitCase{"same", 512 * KiB, 512 * KiB, true},
                                           FitCase{"aFewBytesLess", 512 * KiB, 512 * KiB - 100,
                                                   true},
                                           FitCase{"aPageLess", 512 * KiB, 508 * KiB, true},
                                           FitCase{"oneByteMore", 512 * KiB, 512 * KiB + 1, false},
                                           FitCase{"oneHugePageMore", 4 * MiB, 6 * MiB, false},
                                           FitCase{"half", 4 * MiB, 2 * MiB, false},
                                           FitCase{"halfOfAHugePage", 2 * MiB, MiB, true},
                                           FitCase{"belowAHugePage", 2 * MiB, MiB - 1, false},
                                           FitCase{"belowTheLargeSize", MiB, 100 * KiB, false}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(Blocks, ABlockIsNeverHandedOutWhileItsArrayLives) {
  constexpr std::size_t bytes = 2 * MiB;
  qz::ArrayPtr a = bytesArray(bytes, false);
  qz::ArrayPtr b = bytesArray(bytes, false);
  std::memset(qzGetData(a.get()), 1, bytes);
  std::memset(qzGetData(b.get()), 2, bytes);
  const void* blockOfA = qzGetData(a.get());
  a.reset();
  qz::ArrayPtr c = bytesArray(bytes, false);
  qz::ArrayPtr d = bytesArray(bytes, false);
  EXPECT_EQ(qzGetData(c.get()), blockOfA);
  EXPECT_NE(qzGetData(d.get()), qzGetData(c.get()));
  EXPECT_NE(qzGetData(d.get()), qzGetData(b.get()));
  std::memset(qzGetData(c.get()), 3, bytes);
  std::memset(qzGetData(d.get()), 4, bytes);
  EXPECT_TRUE(allBytes(qzGetData(b.get()), bytes, 2));
  EXPECT_TRUE(allBytes(qzGetData(c.get()), bytes, 3));
}

TEST_F(Blocks, TheStoreKeepsAFewBlocksAndReleasesThemOnRequest) {
  {
    std::vector<qz::ArrayPtr> arrays;
    for (int i = 0; i < 20; ++i) arrays.push_back(bytesArray(512 * KiB, true));
  }
  const qz::CachedBlocks kept = qz::cachedBlocks();
  EXPECT_GE(kept.count, 1u);
  EXPECT_LE(kept.count, 8u);
  EXPECT_EQ(kept.bytes, kept.count * 512 * KiB);
  qz::releaseCachedBlocks();
  EXPECT_EQ(qz::cachedBlocks().count, 0u);
  EXPECT_EQ(qz::cachedBlocks().bytes, 0u);
}

// A store filled by an earlier step still takes the blocks freed after it,
// in place of the blocks freed longest ago, so the next array of that size
// finds one instead of faulting in fresh pages.
TEST_F(Blocks, AFullStoreGivesBackItsOldestBlockToKeepANewlyFreedOne) {
  std::vector<qz::ArrayPtr> small;
  for (int i = 0; i < 8; ++i) small.push_back(bytesArray(512 * KiB, false));
  qz::ArrayPtr large = bytesArray(3 * MiB, false);
  const void* block = qzGetData(large.get());
  small.clear();
  ASSERT_EQ(qz::cachedBlocks().count, 8u) << "the store holds eight blocks";
  large.reset();
  EXPECT_EQ(qz::cachedBlocks().count, 8u);
  EXPECT_EQ(qz::cachedBlocks().bytes, 7 * 512 * KiB + 4 * MiB) << "the freed block was not kept";
  qz::ArrayPtr again = bytesArray(3 * MiB, false);
  EXPECT_EQ(qzGetData(again.get()), block);
}

// Which block a full store gives back, shown in the bytes it holds after:
// the blocks differ in size, so giving back any but the oldest leaves
// another sum. One row fills the store's count (8 blocks), the other its
// limit in bytes (its sizes are eighths of the limit), with blocks that are
// never touched and so cost no memory.
struct EvictionCase {
  const char* name;
  bool eighthsOfTheLimit;          // sizes in eighths of the limit, else in bytes
  std::vector<std::size_t> freed;  // in the order they are freed, the oldest first
  std::size_t kept;                // what the store holds once the last is freed
};

class Eviction : public Blocks, public ::testing::WithParamInterface<EvictionCase> {};

TEST_P(Eviction, AFullStoreGivesBackTheBlockFreedLongestAgo) {
  const EvictionCase& c = GetParam();
  const std::size_t limit = qz::cachedBlocks().limit;
  ASSERT_GE(limit, 16 * MiB) << "QZ_KEEP_FREED_MIB is set too low for these sizes";
  const std::size_t unit = c.eighthsOfTheLimit ? limit / 8 : 1;
  // All live at once, so the store, empty, takes no part in making them.
  std::vector<qz::ArrayPtr> arrays;
  for (const std::size_t size : c.freed) arrays.push_back(bytesArray(size * unit, false));
  ASSERT_EQ(qz::cachedBlocks().count, 0u);
  for (qz::ArrayPtr& array : arrays) array.reset();
  EXPECT_EQ(qz::cachedBlocks().bytes, c.kept * unit);
}

INSTANTIATE_TEST_SUITE_P(Stores, Eviction,
                         ::testing::Values(
                             // 768 KiB freed first, seven of 256 KiB, then 512 KiB.
                             EvictionCase{"ninthBlock",
                                          false,
                                          {768 * KiB, 256 * KiB, 256 * KiB, 256 * KiB, 256 * KiB,
                                           256 * KiB, 256 * KiB, 256 * KiB, 512 * KiB},
                                          7 * 256 * KiB + 512 * KiB},
                             // 3/8 of the limit freed first, then 2/8, then 4/8: the first goes.
                             EvictionCase{"bytesOverTheLimit", true, {3, 2, 4}, 6}),
                         [](const auto& row) { return std::string(row.param.name); });

// Page faults this process has taken so far.
long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// A fresh block below a huge page is made whole when it is mapped: its
// creator's writes then take no fault, where a page at a time would take one
// per 4 KiB (128 for 512 KiB).
TEST_F(Blocks, AFreshBlockBelowAHugePageIsWrittenWithoutFaults) {
  for (std::size_t bytes : {largePart, 512 * KiB + 5, MiB - 1}) {
    for (bool zero : {false, true}) {
      qz::ArrayPtr array = bytesArray(bytes, zero);
      const long before = minorFaults();
      std::memset(qzGetData(array.get()), 0x77, bytes);
      const long faults = minorFaults() - before;
      EXPECT_LE(faults, 2) << bytes << " bytes, " << (zero ? "zero-filled" : "uninitialised");
    }
  }
}

// The limit in bytes, from QZ_KEEP_FREED_MIB as releaseCachedBlocks reads it
// again: a whole number of MiB, anything else the default.
TEST_F(Blocks, TheLimitComesFromTheSettingOrIs256MiB) {
  const struct {
    const char* setting;
    std::size_t limit;
  } rows[] = {{nullptr, 256 * MiB}, {"", 256 * MiB},    {"0", 0},
              {"64", 64 * MiB},     {"x", 256 * MiB},   {"-1", 256 * MiB},
              {"12x", 256 * MiB},   {" 12", 256 * MiB}, {"1024", 1024 * MiB}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setting == nullptr ? "unset" : row.setting);
    if (row.setting == nullptr) {
      unsetenv("QZ_KEEP_FREED_MIB");
    } else {
      setenv("QZ_KEEP_FREED_MIB", row.setting, 1);
    }
    qz::releaseCachedBlocks();
    EXPECT_EQ(qz::cachedBlocks().limit, row.limit);
  }
  unsetenv("QZ_KEEP_FREED_MIB");
  qz::releaseCachedBlocks();
}

// Zero-filled and never touched, so the sizes cost no memory. A block freed
// above the limit goes back at once; one within it is kept.
TEST_F(Blocks, ABlockFreedAboveTheLimitGoesBackAtOnce) {
  ASSERT_EQ(qz::cachedBlocks().limit, 256 * MiB) << "QZ_KEEP_FREED_MIB is set";
  bytesArray(300 * MiB, true).reset();
  EXPECT_EQ(qz::cachedBlocks().count, 0u);
  qz::releaseCachedBlocks();
  bytesArray(200 * MiB, true).reset();
  EXPECT_EQ(qz::cachedBlocks().bytes, 200 * MiB);

  setenv("QZ_KEEP_FREED_MIB", "0", 1);
  qz::releaseCachedBlocks();
  bytesArray(MiB, true).reset();
  EXPECT_EQ(qz::cachedBlocks().count, 0u) << "a limit of 0 keeps nothing";
  unsetenv("QZ_KEEP_FREED_MIB");
}

// Zero-filled and never touched, so the sizes cost no memory.
TEST_F(Blocks, KeptBlocksNeverMakeTheProcessHoldMoreThanItsArraysOnceNeeded) {
  // One 4 MiB array, freed; then a 16 MiB one: keeping the 4 MiB block would
  // make 20 MiB where the arrays never needed more than 16.
  bytesArray(4 * MiB, true).reset();
  ASSERT_EQ(qz::cachedBlocks().count, 1u);
  qz::ArrayPtr large = bytesArray(16 * MiB, true);
  EXPECT_EQ(qz::cachedBlocks().count, 0u);
  large.reset();

  // 16 and 4 MiB live together, then freed, then 12 MiB (which neither
  // fits): whatever stays kept, kept plus live stays within the 20 MiB.
  qz::releaseCachedBlocks();
  {
    qz::ArrayPtr a = bytesArray(16 * MiB, true);
    qz::ArrayPtr b = bytesArray(4 * MiB, true);
  }
  ASSERT_EQ(qz::cachedBlocks().bytes, 20 * MiB);
  qz::ArrayPtr middle = bytesArray(12 * MiB, true);
  EXPECT_LE(qz::cachedBlocks().bytes + 12 * MiB, 20 * MiB);
  EXPECT_GE(qz::cachedBlocks().count, 1u) << "a block that fits within the 20 MiB can stay";
}

// Mapped bytes of the process (its address space in use), from /proc.
std::size_t mappedBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

using qztest::underAddressSanitizer;

// In a child process whose address space is then cut below what it maps:
// the new array can be made only once every kept block has gone back.
TEST_F(Blocks, KeptBlocksGoBackWhenTheSystemRefusesANewOne) {
  if (underAddressSanitizer) {
    GTEST_SKIP() << "the sanitizer's shadow memory cannot live under an address space limit";
  }
  const pid_t child = fork();
  if (child == 0) {
    {
      qz::ArrayPtr a = bytesArray(128 * MiB, true);
      qz::ArrayPtr b = bytesArray(64 * MiB, true);
    }
    if (qz::cachedBlocks().bytes != 192 * MiB) _exit(2);
    const rlim_t cut = mappedBytes() - 48 * MiB;
    const rlimit limit{cut, cut};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    try {
      qz::ArrayPtr c = bytesArray(48 * MiB, true);
      if (!allBytes(qzGetData(c.get()), 48 * MiB, 0)) _exit(4);
      _exit(qz::cachedBlocks().count == 0 ? 0 : 6);
    } catch (const qz::HostError&) {
      _exit(5);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: blocks not kept, 3: no limit, 4: not zero, "
                                       "5: out of memory with blocks kept, 6: blocks kept";
}

// Results that modules of both widths create come from the same blocks:
// page-aligned, and zero-filled when asked even from a reused block.
class ModuleBlocks : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { qz::releaseCachedBlocks(); }
  void TearDown() override { qz::releaseCachedBlocks(); }
};

TEST_P(ModuleBlocks, AModuleGetsAlignedResultsZeroFilledFromAReusedBlock) {
  qz::Module probe(qztest::testModulePath("probe" + std::to_string(GetParam())));
  constexpr qzSize64 rows = 1024;
  constexpr qzSize64 columns = 1024;  // uint16: 2 MiB
  const void* freedBlock = nullptr;
  {
    qz::ArrayPtr garbage = qz::makeArray(qzUINT16_CLASS, {rows, columns});
    std::memset(qzGetData(garbage.get()), 0xEE, rows * columns * 2);
    freedBlock = qzGetData(garbage.get());
  }
  constexpr int opCreate = 12;
  qz::CallResult made = probe.call({scalar(opCreate).get(), scalar(qzUINT16_CLASS).get(),
                                    qztest::row({double(rows), double(columns)}).get()});
  ASSERT_TRUE(succeeded(made));
  EXPECT_EQ(qzGetData(made.result.get()), freedBlock);
  EXPECT_EQ(address(qzGetData(made.result.get())) % (2 * MiB), 0u);
  EXPECT_TRUE(allBytes(qzGetData(made.result.get()), rows * columns * 2, 0));

  // An uninitialised result (a copy) is aligned too.
  constexpr int opCopy = 0;
  qz::CallResult copy = probe.call({scalar(opCopy).get(), made.result.get()});
  ASSERT_TRUE(succeeded(copy));
  EXPECT_EQ(address(qzGetData(copy.result.get())) % (2 * MiB), 0u);
  EXPECT_TRUE(allBytes(qzGetData(copy.result.get()), rows * columns * 2, 0));
}

INSTANTIATE_TEST_SUITE_P(BothWidths, ModuleBlocks, ::testing::Values(32, 64),
                         [](const auto& testCase) { return "w" + std::to_string(testCase.param); });

// A block from the system is no looser than one from the ordinary allocator:
// the sanitizer still sees an overrun and a use after free.
TEST(BlocksDeathTest, TheSanitizerSeesAnOverrunAndAUseAfterFree) {
#ifndef QZ_ADDRESS_SANITIZER
  GTEST_SKIP() << "only the sanitizer build can see these";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        qz::ArrayPtr array = bytesArray(MiB + 3, false);
        static_cast<volatile unsigned char*>(qzGetData(array.get()))[MiB + 3] = 1;
      },
      "use-after-poison|buffer-overflow");
  EXPECT_DEATH(
      {
        qz::ArrayPtr array = bytesArray(MiB, false);
        auto* data = static_cast<volatile unsigned char*>(qzGetData(array.get()));
        array.reset();
        data[10] = 1;
      },
      "use-after-poison|use-after-free");
#endif
}

}  // namespace
