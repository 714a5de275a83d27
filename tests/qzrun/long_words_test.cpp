// A word of a megabyte in a batch line (a literal, an option, a module or
// file name): qzrun refuses it with a message that quotes a stretch of it
// and says where the fault is, so no line it prints grows with the word.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "qzrun_fixture.h"
#include "values.h"

namespace {

using qzruntest::contains;
using qzruntest::Outcome;

constexpr std::size_t megabyte = std::size_t{1} << 20;
// Far more than a message needs, far less than the word.
constexpr std::size_t longestLine = 4096;

struct LongWordCase {
  const char* name;
  std::string line;  // a batch line; {echo} is the echo module
  std::string part;  // what the message must say
};

std::size_t longestLineOf(const std::string& text) {
  std::istringstream lines(text);
  std::size_t longest = 0;
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
  return longest;
}

class LongWordTest : public qzruntest::QzrunTest,
                     public ::testing::WithParamInterface<LongWordCase> {};

TEST_P(LongWordTest, IsQuotedInPart) {
  write("jobs", expand(GetParam().line) + "\n");
  const Outcome text = run({"--batch", "jobs"});
  EXPECT_EQ(text.status, 2);
  EXPECT_TRUE(contains(text.err, GetParam().part)) << text.err.substr(0, 2 * longestLine);
  EXPECT_LT(longestLineOf(text.err), longestLine);
  const Outcome json = run({"--json", "--batch", "jobs"});
  EXPECT_EQ(json.status, 2);
  EXPECT_LT(longestLineOf(json.out), longestLine);
  EXPECT_LT(longestLineOf(json.err), longestLine);
}

std::string ones(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "1 ";
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Qzrun, LongWordTest,
    ::testing::Values(
        LongWordCase{"ABadElementAtTheEndOfALiteral", "{echo} \"[" + ones(megabyte / 2) + "x]\"",
                     "'x' is not a number"},
        LongWordCase{"ABadElementWhereItIs", "{echo} \"[" + ones(megabyte / 2) + "x]\"",
                     "the fault at character " + std::to_string(megabyte + 2)},
        LongWordCase{"ALongNumber", "{echo} " + std::string(megabyte, '7') + "x",
                     "(1048577 characters)"},
        LongWordCase{"AnOption", "{echo} 1 --" + std::string(megabyte, 'o'), "unknown option"},
        LongWordCase{"AModuleName", std::string(megabyte, 'm') + " 1", "not found"},
        LongWordCase{"AFileName", "{echo} " + std::string(megabyte, 'f') + ".npy",
                     "the name is longer than the system takes"},
        LongWordCase{"AnOutputName", "{echo} 1 -o " + std::string(megabyte, 'f') + ".npy",
                     "the name is longer than the system takes"}),
    qzruntest::RowName());

}  // namespace
