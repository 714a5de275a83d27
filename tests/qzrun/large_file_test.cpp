// Files of 2 GiB and more, sparse so they cost no disk: every build opens
// them (a 32-bit one too, with 64-bit file offsets) and then fits the
// array or refuses it with the same size or memory message.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "qzrun_fixture.h"
#include "values.h"

namespace {

using qzruntest::contains;
using qzruntest::Outcome;

constexpr std::uint64_t gibibyte = std::uint64_t{1} << 30;

struct LargeFileCase {
  const char* name;
  std::uint64_t elements;   // the shape the header claims, of uint8
  std::uint64_t dataBytes;  // what follows the header
  bool only32;              // the array fits a 64-bit process: too costly to run there
  std::string part;
};

class LargeFileTest : public qzruntest::QzrunTest,
                      public ::testing::WithParamInterface<LargeFileCase> {};

TEST_P(LargeFileTest, IsOpenedThenFittedOrRefused) {
  const LargeFileCase& row = GetParam();
  if (row.only32 && sizeof(void*) > 4) GTEST_SKIP() << "the array would fit: gibibytes to read";
  const std::string dict = "{'descr': '|u1', 'fortran_order': False, 'shape': (" +
                           std::to_string(row.elements) + ",), }";
  const std::string header = dict + std::string(64 - (10 + dict.size() + 1) % 64, ' ') + "\n";
  std::string bytes = std::string("\x93NUMPY\x01\x00", 8);
  bytes += static_cast<char>(header.size() & 0xff);
  bytes += static_cast<char>(header.size() >> 8);
  write("large.npy", bytes + header);
  std::filesystem::resize_file(folder_ / "large.npy", 10 + header.size() + row.dataBytes);
  const Outcome outcome = run({"{echo}", "large.npy"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_TRUE(contains(outcome.err, row.part)) << outcome.err;
  EXPECT_FALSE(contains(outcome.err, "Value too large")) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(
    Qzrun, LargeFileTest,
    ::testing::Values(LargeFileCase{"DataPastTheArray", 4, 2 * gibibyte + 4, false,
                                    ".npy file has 2147483648 bytes after the array data"},
                      LargeFileCase{
                          "ShorterThanTheHeaderSays", std::uint64_t{1} << 40, 2 * gibibyte, false,
                          "truncated .npy file (2147483648 bytes of data where the header needs "
                          "1099511627776)"},
                      LargeFileCase{"LargerThanA32BitProcessHolds", 3 * gibibyte, 3 * gibibyte,
                                    true, "The requested array is larger than memory allows."}),
    qzruntest::RowName());

}  // namespace
