// A word of a megabyte in a batch line (a literal, an option, a module or
// file name): qzrun refuses it with a message that quotes a stretch of it
// and says where the fault is, so no line it prints grows with the word.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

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

// A real file whose name is near the longest the system takes: messages
// about it, and hints that show it in a command, quote a stretch of the
// name, however many times the message names it or its folder.
struct LongPathCase {
  const char* name;
  std::vector<std::string> words;  // {deep} is the deep folder
  std::string part;                // what the message must say
};

class LongPathTest : public qzruntest::QzrunTest,
                     public ::testing::WithParamInterface<LongPathCase> {
 protected:
  // Far more than a message naming a file twice needs.
  static constexpr std::size_t longestMessage = 1024;

  void SetUp() override {
    QzrunTest::SetUp();
    std::string deep = ".";
    for (int level = 0; level < 15; ++level) deep += "/" + std::string(250, 'd');
    std::filesystem::create_directories(folder_ / deep);
    deep_ = deep;
    write(deep + "/bad.npy", "garbage");
    const std::vector<std::uint8_t> pixels = {1, 2, 3, 4};
    write(deep + "/a.npy", qzruntest::npyFile("{'descr': '|u1', 'fortran_order': True, "
                                              "'shape': (2, 2), }",
                                              qzruntest::bytesOf(pixels)));
  }

  std::vector<std::string> words() const {
    std::vector<std::string> words = GetParam().words;
    for (std::string& word : words) {
      for (std::size_t at = word.find("{deep}"); at != std::string::npos;
           at = word.find("{deep}")) {
        word.replace(at, 6, deep_);
      }
    }
    return words;
  }

  std::string deep_;
};

TEST_P(LongPathTest, IsQuotedInPart) {
  const Outcome text = run(words());
  EXPECT_NE(text.status, 0);
  EXPECT_TRUE(contains(text.err, GetParam().part)) << text.err.substr(0, 2 * longestLine);
  EXPECT_LT(longestLineOf(text.err), longestMessage) << text.err;
  std::vector<std::string> json = words();
  json.insert(json.begin(), "--json");
  const Outcome record = run(json);
  EXPECT_NE(record.status, 0);
  EXPECT_LT(longestLineOf(record.err), longestMessage) << record.err;
  EXPECT_TRUE(contains(record.out, GetParam().part)) << record.out.substr(0, 2 * longestLine);
}

INSTANTIATE_TEST_SUITE_P(
    Qzrun, LongPathTest,
    ::testing::Values(
        LongPathCase{"AnInputThatIsNoNpyFile", {"{echo}", "{deep}/bad.npy"}, "characters)"},
        LongPathCase{"AnOutputInAMissingFolder",
                     {"{echo}", "1", "-o", "{deep}/missing/out.npy"},
                     "does not exist"},
        LongPathCase{"AHintThatShowsTheInput", {"lutquot", "{deep}/a.npy", "2"}, "to convert"}),
    qzruntest::RowName());

}  // namespace
