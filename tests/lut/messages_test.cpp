// The numbered messages of the lookup-table modules: a pattern's word "k"
// becomes the argument's number, and nothing else of the text changes.
#include "lut/messages.h"
#include "rows.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qztest::operator<<;

struct NumberedRow {
  const char* name;
  const char* pattern;
  int number;
  const char* expected;
};

const NumberedRow numberedRows[] = {
    {"OneDigit", "Input Arg k must be a scalar.", 6, "Input Arg 6 must be a scalar."},
    {"TwoDigits", "Input Arg k must be a scalar.", 12, "Input Arg 12 must be a scalar."},
    {"NoWordK", "Input Arg 2 must be a row vector.", 5, "Input Arg 2 must be a row vector."},
    // k inside a word, or a "k" that is not between spaces, stays.
    {"KInsideWords", "kept k-space book k x", 3, "kept k-space book 3 x"},
    {"OnlyTheFirstWord", "a k b k c", 4, "a 4 b k c"},
    {"LineFeedsKept", "\nUses k only!!!\n ", 7, "\nUses 7 only!!!\n "},
};

class Numbered : public ::testing::TestWithParam<NumberedRow> {};

TEST_P(Numbered, PutsTheNumberInPlaceOfTheWordK) {
  const NumberedRow& row = GetParam();
  EXPECT_EQ(std::string(lut::messages::numbered(row.pattern, row.number).text), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Patterns, Numbered, ::testing::ValuesIn(numberedRows), qztest::RowName());

}  // namespace
