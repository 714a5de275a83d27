// qzrun run as a user runs it: the exit status of each kind of call, and
// what reaches standard output and standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "npy.h"
#include "qzrun_fixture.h"
#include "values.h"

namespace {

using qzruntest::contains;
using qzruntest::Outcome;
using qzruntest::QzrunTest;

namespace fs = std::filesystem;
using qzruntest::operator<<;

// What a build with image support says, or a build without.
constexpr const char* imagesOr(const char* withImages, const char* withoutImages) {
  // QZRUN_IMAGES is fixed when the test is built, so each row is compiled with the one text that
  // build should print, and both builds run the same number of rows. ImageInput, for example,
  // looks for "cannot open:" with image support and for "images are not supported" without it.
  return QZRUN_IMAGES ? withImages : withoutImages;
}

// One call and what it must give. The table fills the fields by position, so a field added or
// moved here shifts the meaning of every row.
struct StatusCase {
  const char* name;
  // One element for each word of the command line: "[1 2]" is a single word although it holds a
  // space, while UnclosedBracketAlone passes "[1 2" and "[3 4]" as two.
  std::vector<std::string> words;
  // In this table 0 is success, 1 an error the module itself raised, and 2 a call that qzrun could
  // not carry out as asked.
  int status;
  // Searched for anywhere in the text, so a row can leave out what differs between machines, such
  // as the loader's own words after "cannot load module".
  const char* stderrPart;  // part of standard error
};

class QzrunStatusTest : public QzrunTest, public ::testing::WithParamInterface<StatusCase> {};

// Runs qzrun once and checks that single outcome from several sides. The checks are all EXPECTs,
// so a wrong status does not hide a wrong message.
TEST_P(QzrunStatusTest, ExitsWithTheDocumentedStatus) {
  const StatusCase& row = GetParam();
  const Outcome outcome = run(row.words);
  EXPECT_EQ(outcome.status, row.status) << outcome.err;
  EXPECT_TRUE(contains(outcome.err, row.stderrPart)) << outcome.err;
  // Status 2 covers two kinds of message, told apart by the output itself and not by a column of
  // the table: those that point to --help are exempt from the checks below. Searching backwards
  // from position 0 can match at the very start alone, so a "qzrun: " further on does not count.
  if (row.status == 2 && !contains(outcome.err, "Try 'qzrun --help'")) {
    // A usage error of a call is reported by qzrun, and the call not made.
    EXPECT_EQ(outcome.err.rfind("qzrun: ", 0), 0u) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
  // Checked after every row, though ImageOutput is the one that names out.tif: its int8 array is
  // refused, and the refusal must not leave a file behind.
  EXPECT_FALSE(fs::exists(folder_ / "out.tif"));
}

// Arguments are counted from 1 after the module, so bad.npy in MalformedNpy is argument 2. That
// row and NotAModule need their files in the folder before the run, or they would meet the error
// for a missing file instead.
INSTANTIATE_TEST_SUITE_P(
    Qzrun, QzrunStatusTest,
    ::testing::Values(
        StatusCase{"Success", {"{echo}", "[1 2]"}, 0, ""}, StatusCase{"Help", {"--help"}, 0, ""},
        StatusCase{"Version", {"--version"}, 0, ""},
        StatusCase{"ModuleError", {"{echo}", "1", "2"}, 1, "error: qzecho: "},
        StatusCase{"NoArguments", {}, 2, "no MODULE given"},
        StatusCase{"UnknownOption", {"--frobnicate", "{echo}", "1"}, 2, "unknown option"},
        StatusCase{"OptionValueMissing", {"--nargout"}, 2, "--nargout needs a value"},
        StatusCase{"NegativeNargout", {"--nargout", "-1", "{echo}", "1"}, 2, "--nargout takes"},
        StatusCase{"BadLiteral", {"{echo}", "[1 2;3]"}, 2, "rows of different lengths"},
        StatusCase{"MissingNpy",
                   {"{echo}", "missing.npy"},
                   2,
                   "qzrun: argument 1, file 'missing.npy': cannot open: No such file"},
        StatusCase{"MalformedNpy",
                   {"{echo}", "1", "bad.npy"},
                   2,
                   "qzrun: argument 2, file 'bad.npy': not a .npy file"},
        StatusCase{"ImageInput",
                   {"{echo}", "photo.png"},
                   2,
                   imagesOr("qzrun: argument 1, file 'photo.png': cannot open:",
                            "images are not supported")},
        StatusCase{"PrefixedFileMissing",
                   {"{echo}", "uint16:missing.npy"},
                   2,
                   "qzrun: argument 1, file 'missing.npy': cannot open: No such file"},
        StatusCase{"UnclosedBracketAlone",
                   {"{echo}", "[1 2", "[3 4]"},
                   2,
                   "qzrun: argument 1: literal '[1 2' is missing its closing ']'"},
        StatusCase{
            "ImageOutput",
            {"{echo}", "int8:1", "-o", "out.tif"},
            2,
            imagesOr("qzrun: output 'out.tif': cannot write: TIFF images hold uint8, "
                     "uint16, single or double arrays of H x W, H x W x 2, 3 or 4, not int8 1x1",
                     "images are not supported")},
        StatusCase{"UnknownOutputFormat",
                   {"{echo}", "1", "-o", "out.txt"},
                   2,
                   "qzrun: output 'out.txt': cannot write: the name does not tell the format; use "
                   ".npy, .png, .tif or .tiff\n"},
        StatusCase{"OutputFolderMissing",
                   {"{echo}", "1", "-o", "no/such/out.npy"},
                   2,
                   "output 'no/such/out.npy': cannot write: the folder 'no/such' does not exist"},
        StatusCase{
            "NothingToWrite", {"{echo}", "1", "5", "-o", "out.npy"}, 2, "returned no result"},
        StatusCase{
            "OutputTwice", {"{echo}", "1", "-o", "a.npy", "-o", "b.npy"}, 2, "-o is given twice"},
        StatusCase{"ModuleNotFound", {"nosuchmodule", "1"}, 2, "module 'nosuchmodule' not found"},
        StatusCase{"ModuleFileNotFound", {"./nosuch.so", "1"}, 2, "'./nosuch.so' not found"},
        StatusCase{"NotAModule", {"bad/qzecho.so", "1"}, 2, "cannot load module"},
        StatusCase{"BatchWithModule", {"--batch", "jobs", "{echo}"}, 2, "--batch takes no MODULE"},
        StatusCase{"BatchFileMissing", {"--batch", "nosuch"}, 2, "cannot open the batch file"}),
    qzruntest::RowName());

// ---- text output ----

struct TextCase {
  const char* name;
  std::vector<std::string> words;
  int status;
  // All of standard output, down to the last newline.
  std::string out;
  // All of standard error, compared as written: unlike out, it is not passed through expand, so a
  // placeholder here would stay as it is.
  std::string err;
};

class QzrunTextTest : public QzrunTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(QzrunTextTest, PrintsSummaryWarningsAndErrors) {
  const TextCase& row = GetParam();
  const Outcome outcome = run(row.words);
  EXPECT_EQ(outcome.status, row.status);
  // The module help repeats the module as it was given, so its row writes {echo} in the expected
  // text too, and expand must treat it before the comparison.
  EXPECT_EQ(outcome.out, expand(row.out));
  EXPECT_EQ(outcome.err, row.err);
}

// The second argument picks what qzecho does: 1 warns, 2 and 3 fail with and without an
// identifier, 5 returns nothing and 6 returns the nargout it was given. Arrays of 11 or more
// elements show a range and their first ten values. The range covers the elements not shown as
// well: in RangeLeavesNanOut both the maximum 10 and the minimum -1 lie past the tenth. In
// MatrixCutByTheShell four words are joined into one literal, because the bracket opened in the
// first closes in the last.
INSTANTIATE_TEST_SUITE_P(
    Qzrun, QzrunTextTest,
    ::testing::Values(
        TextCase{"Matrix", {"{echo}", "uint16:[1 2;3 4]"}, 0, "uint16 2x2:\n  1  2\n  3  4\n", ""},
        TextCase{"MatrixColumnsAligned",
                 {"{echo}", "[1 -20 3; 400 5 0.5]"},
                 0,
                 "double 2x3:\n    1  -20    3\n  400    5  0.5\n",
                 ""},
        TextCase{"Row", {"{echo}", "uint8:[255 2 0]"}, 0, "uint8 1x3: 255 2 0\n", ""},
        TextCase{"LargerWithRange",
                 {"{echo}", "int16:[5;-7;3;0;1;2;3;4;9;8;7]"},
                 0,
                 "int16 11x1: min -7, max 9; first 5 -7 3 0 1 2 3 4 9 8 ...\n",
                 ""},
        TextCase{"RangeLeavesNanOut",
                 {"{echo}", "[nan 2 1 3 4 5 6 7 8 9 10 -1]"},
                 0,
                 "double 1x12: min -1, max 10, and nan; first nan 2 1 3 4 5 6 7 8 9 ...\n",
                 ""},
        TextCase{"OptionsAmongArguments",
                 {"{echo}", "--nargout", "3", "1", "6"},
                 0,
                 "double 1x1: 3\n",
                 ""},
        TextCase{
            "NegativeNumberIsNoOption", {"{echo}", "-5", "--nargout=2"}, 0, "double 1x1: -5\n", ""},
        TextCase{"ModuleHelpOfAnUnknownModule",
                 {"{echo}", "--help"},
                 0,
                 "Usage: qzrun {echo} [ARG ...] [-o OUT]\n\nqzecho is not one of this project's "
                 "modules; qzrun passes its ARGs as the input\narguments (see qzrun --help) and "
                 "cannot say what it takes.\n",
                 ""},
        TextCase{"Specials",
                 {"{echo}", "[nan inf -inf -0 0.1]"},
                 0,
                 "double 1x5: nan inf -inf -0 0.1\n",
                 ""},
        TextCase{"SingleShortest", {"{echo}", "single:0.1"}, 0, "single 1x1: 0.1\n", ""},
        TextCase{"Int8", {"{echo}", "int8:[-5;7]"}, 0, "int8 2x1:\n  -5\n   7\n", ""},
        TextCase{"Elided",
                 {"{echo}", "[1 2 3 4 5 6 7 8 9 10 11]"},
                 0,
                 "double 1x11: min 1, max 11; first 1 2 3 4 5 6 7 8 9 10 ...\n",
                 ""},
        TextCase{"Empty", {"{echo}", "[]"}, 0, "double 0x0\n", ""},
        TextCase{"MatrixCutByTheShell",
                 {"{echo}", "[1", "2;", "3", "4]"},
                 0,
                 "double 2x2:\n  1  2\n  3  4\n",
                 ""},
        TextCase{"NoResult", {"{echo}", "1", "5"}, 0, "(no result)\n", ""},
        TextCase{"NargoutZero", {"--nargout", "0", "{echo}", "1", "6"}, 0, "double 1x1: 0\n", ""},
        TextCase{
            "NargoutAtTheEnd", {"{echo}", "1", "6", "--nargout", "3"}, 0, "double 1x1: 3\n", ""},
        TextCase{"NargoutDefault", {"{echo}", "1", "6"}, 0, "double 1x1: 1\n", ""},
        TextCase{"Warnings",
                 {"{echo}", "7", "1"},
                 0,
                 "double 1x1: 7\n",
                 "warning: qzecho: first line\nsecond \"line\"\nwarning: qzecho: tab\there\n"},
        TextCase{"ErrorWithIdentifier",
                 {"{echo}", "7", "2"},
                 1,
                 "",
                 "error: qzecho: Echo failed:\n\"as asked\" [qzecho:failed]\n"},
        TextCase{"ErrorWithoutIdentifier",
                 {"{echo}", "7", "3"},
                 1,
                 "",
                 "error: qzecho: Plain failure.\n"},
        TextCase{
            "ModuleByName", {"--module-path", "good", "qzecho", "2"}, 0, "double 1x1: 2\n", ""}),
    qzruntest::RowName());

}  // namespace
