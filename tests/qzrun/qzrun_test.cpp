// The qzrun program, run as a user runs it: exit statuses, what reaches
// standard output and standard error, JSON lines, module lookup, files, and
// batches in which a module stays loaded.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "npy.h"
#include "scratch.h"
#include "values.h"

namespace {

using qzruntest::contains;
using qzruntest::exitStatusOf;
using qzruntest::slurp;

namespace fs = std::filesystem;
using nlohmann::json;
using qzruntest::operator<<;
using qzruntest::sameValues;
using qzruntest::valuesOf;

const std::string qzrunPath = QZRUN_EXECUTABLE;
// The echo module returns its first argument; a second one is a request that changes this, as the
// tables below show: 0 copies, 1 adds two warnings, 2 fails with an identifier, 3 fails without
// one, 4 returns the count of calls since loading, 5 returns nothing, 6 returns nargout, 7 returns
// the thread number it was given, and 8 ends the process by signal 6.
const std::string echoPath = QZRUN_ECHO_MODULE;

// What one run left behind: the exit status and the raw bytes of the files that its standard
// output and standard error were redirected to.
struct Outcome {
  int status = -1;  // -1: did not exit normally
  std::string out;
  std::string err;
};

// Makes one shell word of any text by wrapping it in single quotes, inside which the shell expands
// nothing: blanks, brackets and * reach qzrun as written. An empty word becomes '' and so still
// counts as an argument.
std::string shellQuoted(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
      // escaped quote is added and the quoting is opened again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Each test runs in a fresh folder holding a copy of the echo module in
// good/, a file named like a module that is none in bad/, and a bad .npy.
class QzrunTest : public qzruntest::ScratchTest {
 protected:
  QzrunTest() : ScratchTest("qzrun") {}

  // The base SetUp has to come first, because everything after it is built inside folder_.
  void SetUp() override {
    ScratchTest::SetUp();
    fs::create_directories(folder_ / "good");
    fs::create_directories(folder_ / "bad");
    // copy_file without options fails when the target exists, so this relies on the folder being
    // new for each test.
    fs::copy_file(echoPath, folder_ / "good" / "qzecho.so");
    // The file has the same name as the loadable copy in good/, so the lookup tests can tell which
    // folder was taken first: good/ gives a result, bad/ gives "cannot load module".
    write("bad/qzecho.so", "not a shared library");
    write("bad.npy", "garbage");
  }

  // Writes a file below folder_, replacing what was there. Folders in the name must exist already,
  // since a stream does not create them. Binary mode keeps bytes such as \r\n and NUL as given,
  // and the temporary stream is closed at the end of the statement, so the file is complete before
  // the next step reads it.
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
  }

  // Replaces {echo} by the echo module's path and {dir} by the test folder.
  std::string expand(std::string word) const {
    const std::map<std::string, std::string> names = {{"{echo}", echoPath},
                                                      {"{dir}", folder_.string()}};
    for (const auto& [name, value] : names) {
      // The search starts at the front again after each replacement, so repeated placeholders are
      // all replaced: "{dir}/bad:{dir}/good" takes two rounds. For the loop to end, a value must
      // not contain its own placeholder.
      for (std::size_t at = word.find(name); at != std::string::npos; at = word.find(name)) {
        word.replace(at, name.size(), value);
      }
    }
    return word;
  }

  // Runs qzrun (or another copy of it) in the test folder with the words as
  // arguments, input as standard input and QZ_MODULE_PATH as given.
  Outcome run(const std::vector<std::string>& words, const std::string& input = "",
              const std::string& modulePath = "", const std::string& program = qzrunPath,
              const std::string& standardOutput = "stdout") {
    // Written even when input is empty, because the command redirects from this file and the shell
    // would refuse to start qzrun without it. It also replaces whatever an earlier run in the same
    // test was fed.
    write("stdin", input);
    // Both variables are removed from the environment first, so that settings of the person
    // running the tests cannot change module lookup or thread counts. The cd makes relative names
    // in the words, and the three redirections, refer to the test folder.
    std::string command =
        "cd " + shellQuoted(folder_.string()) + " && env -u QZ_MODULE_PATH -u QZ_NUM_THREADS ";
    // An empty modulePath leaves the variable unset, not set to nothing. The assignment has to
    // stand here, after the -u options and before the program, to be taken by env.
    if (!modulePath.empty()) command += "QZ_MODULE_PATH=" + shellQuoted(expand(modulePath)) + " ";
    command += shellQuoted(program);
    for (const std::string& word : words) command += " " + shellQuoted(expand(word));
    // standardOutput goes in unquoted as a redirection target. When it is not the default
    // "stdout", the out field of the result does not hold what this run printed.
    command += " <stdin >" + standardOutput + " 2>stderr";
    Outcome outcome;
    // std::system gives a wait status, not an exit status, hence the conversion. The shell
    // truncates stdout and stderr at each default run, so a test may call run several times
    // without mixing the outcomes.
    outcome.status = exitStatusOf(std::system(command.c_str()));
    outcome.out = slurp(folder_ / "stdout");
    outcome.err = slurp(folder_ / "stderr");
    return outcome;
  }
};

// ---- exit statuses ----

// What a build with image support says, or a build without.
constexpr const char* imagesOr(const char* withImages, const char* withoutImages) {
  // The table rows that use this fail with status 2 in both builds and differ in the message
  // alone, so one table serves both. For photo.png, a build with images gets as far as opening the
  // missing file, while the other refuses the format.
  return QZRUN_IMAGES ? withImages : withoutImages;
}

// One command line and what it must end with. The words may hold the placeholders that run
// expands; stderrPart is compared as it stands, and is left empty where a row asks for no
// particular text.
struct StatusCase {
  const char* name;
  std::vector<std::string> words;
  int status;
  const char* stderrPart;  // part of standard error
};

// Joining the folder fixture with a row parameter makes each row a test of its own, with its own
// folder, so files written by one row cannot influence another.
class QzrunStatusTest : public QzrunTest, public ::testing::WithParamInterface<StatusCase> {};

// Checks a row's status and message, then what a refused call must not do. Failures carry standard
// error along, since the status alone rarely tells which step went wrong.
TEST_P(QzrunStatusTest, ExitsWithTheDocumentedStatus) {
  const StatusCase& row = GetParam();
  const Outcome outcome = run(row.words);
  EXPECT_EQ(outcome.status, row.status) << outcome.err;
  EXPECT_TRUE(contains(outcome.err, row.stderrPart)) << outcome.err;
  // Status 2 has two shapes. A message with the --help hint is about the command line itself and
  // is not checked further; one without it must start with the program's name. rfind from position
  // 0 can match nowhere but at the start, so it serves as a "begins with" test.
  if (row.status == 2 && !contains(outcome.err, "Try 'qzrun --help'")) {
    // A usage error of a call is reported by qzrun, and the call not made.
    EXPECT_EQ(outcome.err.rfind("qzrun: ", 0), 0u) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
  // This bites in the ImageOutput row, which names out.tif: a refused output must not leave a file
  // behind. The other rows never name that file.
  EXPECT_FALSE(fs::exists(folder_ / "out.tif"));
}

// UnclosedBracketAlone is the counterpart of MatrixCutByTheShell in the text table. There "[1",
// "2;", "3", "4]" are joined into one matrix; here a second "[" comes before the first is closed,
// so nothing is joined and argument 1 is reported. NothingToWrite uses request 5: the call
// succeeds, yet -o without a result is still status 2.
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
        StatusCase{"ImageOutput",
                   {"{echo}", "int8:1", "-o", "out.tif"},
                   2,
                   imagesOr("a TIFF image takes", "images are not supported")},
        StatusCase{"UnknownOutputFormat",
                   {"{echo}", "1", "-o", "out.txt"},
                   2,
                   "qzrun: output 'out.txt': cannot tell the format of the file from its name"},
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
  // Unlike in the status table, both streams are compared in full. Only out passes through expand,
  // because the module help repeats the module's path as it was given; err must be written without
  // placeholders.
  const char* name;
  std::vector<std::string> words;
  int status;
  std::string out;
  std::string err;
};

class QzrunTextTest : public QzrunTest, public ::testing::WithParamInterface<TextCase> {};

// Exact comparison pins down blanks, line ends and the split between the streams: results on
// standard output, warnings and errors on standard error. A row with an empty err therefore also
// proves that nothing extra was said.
TEST_P(QzrunTextTest, PrintsSummaryWarningsAndErrors) {
  const TextCase& row = GetParam();
  const Outcome outcome = run(row.words);
  EXPECT_EQ(outcome.status, row.status);
  EXPECT_EQ(outcome.out, expand(row.out));
  EXPECT_EQ(outcome.err, row.err);
}

// The rows show three forms. A small matrix is printed row by row in right-aligned columns, a
// small row vector stays on one line, and eleven elements already switch to the range and the
// first ten. NaN takes no part in the range but is mentioned: [nan 2 1 ... 10 -1] gives min -1,
// max 10, and nan. Request 6 makes nargout visible: 1 by default, 0 or 3 when the option says so,
// wherever it stands.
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

// ---- files ----

TEST_F(QzrunTest, WritesTheResultWithNargoutZero) {
  // Even with nargout 0 the result is kept and written. With -o it goes to the file instead of
  // standard output, which must stay empty.
  const Outcome outcome = run({"--nargout", "0", "{echo}", "int8:[1 -2 3]", "-o", "out.npy"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  const qz::ArrayPtr result = qzrun::readNpy((folder_ / "out.npy").string());
  EXPECT_EQ(qzGetClassID(result.get()), qzINT8_CLASS);
  EXPECT_EQ(qz::dimsOf(result.get()), (std::vector<qzSize64>{1, 3}));
  EXPECT_TRUE(sameValues(valuesOf(result.get()), {1, -2, 3}));
}

TEST_F(QzrunTest, PassesNpyInputsThroughUnchanged) {
  // A C-order complex file comes back in Fortran order with the same elements.
  write("in.npy", qzruntest::npyFile("{'descr': '<c16', 'fortran_order': False, 'shape': (2, 2), }",
                                     qzruntest::bytesOf<double>({1, -1, 2, -2, 3, -3, 4, -4})));
  // The input holds the rows 1-1i, 2-2i and 3-3i, 4-4i. Read back column by column, the real parts
  // come as 1, 3, 2, 4 and the imaginary parts in the same order, negated.
  const Outcome outcome = run({"{echo}", "in.npy", "-o", "out.npy"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const std::string written = slurp(folder_ / "out.npy");
  const qz::ArrayPtr result = qzrun::parseNpy(written, "out.npy");
  EXPECT_TRUE(qzIsComplex(result.get()));
  EXPECT_TRUE(sameValues(valuesOf(result.get()), {1, 3, 2, 4}));
  EXPECT_TRUE(sameValues(valuesOf(result.get(), true), {-1, -3, -2, -4}));
  // Parsing the written file and formatting it again must give the same bytes, which covers the
  // header as well as the elements.
  EXPECT_EQ(written, qzrun::formatNpy(result.get()));
}

TEST_F(QzrunTest, WritesNothingAfterAModuleError) {
  // Request 2 makes the module fail after it was called, so this is a different path from a
  // refused output name: the output was acceptable, but there is no result to put there.
  const Outcome outcome = run({"{echo}", "1", "2", "-o", "out.npy"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_FALSE(fs::exists(folder_ / "out.npy"));
}

TEST_F(QzrunTest, ReadsBackTheImagesItWrites) {
  if (!QZRUN_IMAGES) GTEST_SKIP() << "a build without image support";
  // The 2x3 shape is chosen so that swapped rows and columns would show, and uint16 so that a loss
  // of class would. Writing is asserted, because reading back means nothing without the file.
  for (const std::string image : {"out.png", "out.tif"}) {
    ASSERT_EQ(run({"{echo}", "uint16:[1 2 3; 4 5 6]", "-o", image}).status, 0) << image;
    const Outcome outcome = run({"{echo}", image});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "uint16 2x3:\n  1  2  3\n  4  5  6\n") << image;
  }
}

// ---- JSON ----

json onlyLine(const std::string& out) {
  // EXPECT is used because the ASSERT macros cannot stand in a function that returns a value. The
  // parse below throws on text that is not one JSON document, which also fails the test.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(out.back(), '\n');
  return json::parse(out);
}

TEST_F(QzrunTest, JsonDescribesASuccess) {
  // With --json the line is printed even though -o is given, whereas a plain run with -o prints
  // nothing on standard output.
  const Outcome outcome = run({"--json", "{echo}", "uint8:[1 2;3 4]", "-o", "out.npy"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  const json line = onlyLine(outcome.out);
  EXPECT_EQ(line["module"], "qzecho");
  EXPECT_EQ(line["ok"], true);
  EXPECT_EQ(line["identifier"], "");
  EXPECT_EQ(line["message"], "");
  EXPECT_EQ(line["warnings"], json::array());
  EXPECT_EQ(line["class"], "uint8");
  EXPECT_EQ(line["dims"], json({2, 2}));
  EXPECT_EQ(line["output"], "out.npy");
  EXPECT_TRUE(line["seconds"].is_number()) << "the module call is timed";
  EXPECT_TRUE(fs::exists(folder_ / "out.npy"));
}

TEST_F(QzrunTest, JsonCarriesTheModuleTextsExactly) {
  const Outcome warned = run({"--json", "{echo}", "single:[1 2 3]", "1"});
  EXPECT_EQ(warned.status, 0);
  EXPECT_EQ(warned.err, "") << "with --json the texts go to the JSON line alone";
  const json ok = onlyLine(warned.out);
  // The texts contain a newline, quotes and a tab. They have to be escaped in the output, or
  // onlyLine would count more than one line, and parsing must give back exactly what the module
  // said.
  EXPECT_EQ(ok["warnings"], json({"first line\nsecond \"line\"", "tab\there"}));
  EXPECT_EQ(ok["class"], "single");
  EXPECT_EQ(ok["dims"], json({1, 3}));
  // Without -o the key stays in the line and is null, so a reader need not test whether it exists.
  EXPECT_EQ(ok["output"], nullptr);

  const Outcome failed = run({"--json", "{echo}", "1", "2"});
  EXPECT_EQ(failed.status, 1);
  const json error = onlyLine(failed.out);
  EXPECT_EQ(error["ok"], false);
  EXPECT_EQ(error["identifier"], "qzecho:failed");
  // The plain form prints "error: qzecho: " before this text and the identifier in brackets after
  // it. In JSON the message stands alone and the identifier has its own key.
  EXPECT_EQ(error["message"], "Echo failed:\n\"as asked\"");
  EXPECT_EQ(error["output"], nullptr);
}

TEST_F(QzrunTest, JsonReportsAUsageErrorOfACall) {
  const Outcome outcome = run({"--json", "nosuchmodule", "1"});
  EXPECT_EQ(outcome.status, 2);
  const json line = onlyLine(outcome.out);
  EXPECT_EQ(line["module"], "nosuchmodule");
  EXPECT_EQ(line["ok"], false);
  EXPECT_EQ(line["status"], 2);
  EXPECT_TRUE(contains(line["usage_error"].get<std::string>(), "not found"));
  EXPECT_EQ(line["seconds"], nullptr) << "no module was called";
  // A refusal by qzrun itself is shown on standard error as well as in the JSON line, unlike a
  // module's warnings, which stay in the JSON line.
  EXPECT_TRUE(contains(outcome.err, "qzrun: module 'nosuchmodule' not found"));
}

// ---- module lookup ----

struct LookupCase {
  // One lookup situation. modulePath may hold placeholders, and an empty one leaves QZ_MODULE_PATH
  // unset; stderrPart is expanded too.
  const char* name;
  std::vector<std::string> words;
  std::string modulePath;  // QZ_MODULE_PATH
  bool moved;              // run a copy of qzrun in {dir}/build/bin, modules in {dir}/build/modules
  int status;
  std::string stderrPart;
};

class QzrunLookupTest : public QzrunTest, public ::testing::WithParamInterface<LookupCase> {};

// The rows together fix the order: --module-path folders as given, then those of QZ_MODULE_PATH,
// then the build's module folder, which a moved program finds beside itself. The first file with
// the right name decides, so bad/ before good/ fails instead of falling back. Empty entries and
// missing folders, as in "::{dir}/none:{dir}/good", do no harm, and "qzecho.so" counts as a path,
// not as a name to search for.
TEST_P(QzrunLookupTest, SearchesInTheDocumentedOrder) {
  const LookupCase& row = GetParam();
  std::string program = qzrunPath;
  if (row.moved) {
    fs::create_directories(folder_ / "build" / "bin");
    fs::create_directories(folder_ / "build" / "modules");
    // The copy must sit in bin/ with modules/ next to it, since the moved rows test that qzrun
    // finds modules relative to its own place. copy_file carries the permissions over, so the copy
    // can be executed.
    fs::copy_file(qzrunPath, folder_ / "build" / "bin" / "qzrun");
    fs::copy_file(echoPath, folder_ / "build" / "modules" / "qzecho.so");
    program = (folder_ / "build" / "bin" / "qzrun").string();
  }
  const Outcome outcome = run(row.words, "", row.modulePath, program);
  EXPECT_EQ(outcome.status, row.status) << outcome.err;
  EXPECT_TRUE(contains(outcome.err, expand(row.stderrPart))) << outcome.err;
}

// bad/ holds a qzecho.so that cannot be loaded: finding it first fails the call.
INSTANTIATE_TEST_SUITE_P(
    Qzrun, QzrunLookupTest,
    ::testing::Values(
        LookupCase{"ModulePathOption", {"--module-path", "good", "qzecho", "1"}, "", false, 0, ""},
        LookupCase{"ModulePathOptionRepeated",
                   {"--module-path", "none", "--module-path", "good", "qzecho", "1"},
                   "",
                   false,
                   0,
                   ""},
        LookupCase{"ModulePathOptionFirst",
                   {"--module-path", "bad", "qzecho", "1"},
                   "{dir}/good",
                   false,
                   2,
                   "cannot load module"},
        LookupCase{"OptionBeforeVariable",
                   {"--module-path", "good", "qzecho", "1"},
                   "{dir}/bad",
                   false,
                   0,
                   ""},
        LookupCase{"VariableFolders", {"qzecho", "1"}, "::{dir}/none:{dir}/good", false, 0, ""},
        LookupCase{"VariableInOrder",
                   {"qzecho", "1"},
                   "{dir}/bad:{dir}/good",
                   false,
                   2,
                   "cannot load module"},
        LookupCase{"BuildFolderLast", {"qzecho", "1"}, "", false, 2, QZ_TEST_MODULE_DIR},
        LookupCase{"BesideTheProgram", {"qzecho", "1"}, "", true, 0, ""},
        LookupCase{"VariableBeforeBuildFolder",
                   {"qzecho", "1"},
                   "{dir}/bad",
                   true,
                   2,
                   "cannot load module"},
        LookupCase{"PathWithSlash", {"good/qzecho.so", "1"}, "", false, 0, ""},
        LookupCase{"PathIsNotSearched",
                   {"qzecho.so", "1"},
                   "{dir}/good",
                   false,
                   2,
                   "'qzecho.so' not found"}),
    qzruntest::RowName());

// ---- batch ----

TEST_F(QzrunTest, BatchKeepsModulesLoadedAndGoesOnAfterFailures) {
  // Request 4 counts the calls since the module was loaded: the count runs
  // on across lines, across two names of the same file, and across a
  // failing call; a line qzrun refuses never reaches the module.
  write("jobs", expand("# a comment\n"
                       "\n"
                       "{dir}/good/qzecho.so 0 4\n"
                       "   # an indented comment\n"
                       "qzecho 0 4\r\n"
                       "good/qzecho.so 0 2\n"
                       "qzecho [1 2\n"
                       "good/qzecho.so [1 2; 3 4] -o out.npy\n"
                       "qzecho 0 4 --nargout 0\n"));
  // run expands placeholders in the words but not in files, which is why the jobs text went
  // through expand before it was written.
  const Outcome outcome = run({"--module-path", "{dir}/good", "--batch", "jobs"});
  EXPECT_EQ(outcome.status, 2) << "a usage error outranks a module error";
  EXPECT_EQ(outcome.out, "jobs:3: double 1x1: 1\njobs:5: double 1x1: 2\njobs:9: double 1x1: 5\n");
  EXPECT_EQ(outcome.err,
            "jobs:6: error: qzecho: Echo failed:\n\"as asked\" [qzecho:failed]\n"
            "qzrun: jobs:7: argument 1: literal '[1 2' is missing its closing ']'\n");
  const qz::ArrayPtr written = qzrun::readNpy((folder_ / "out.npy").string());
  EXPECT_TRUE(sameValues(valuesOf(written.get()), {1, 3, 2, 4}));
}

TEST_F(QzrunTest, BatchFromStandardInputWithJson) {
  // The input is not expanded by run either, so it is expanded here. The name "-" makes qzrun read
  // the batch from standard input.
  const Outcome outcome =
      run({"--json", "--batch", "-"}, expand("{echo} 1 4\n"
                                             "{echo} int16:[1 2 3; 4 5 6] -o out.npy\n"
                                             "{echo} 1 2\n"));
  // The worst line is a module error, so the batch ends with 1; no line was refused by qzrun,
  // which would have made it 2. The error text appears in the JSON line and not on standard error.
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "");
  std::istringstream lines(outcome.out);
  std::vector<json> calls;
  for (std::string text; std::getline(lines, text);) calls.push_back(json::parse(text));
  ASSERT_EQ(calls.size(), 3u) << outcome.out;
  EXPECT_EQ(calls[0]["line"], 1);
  EXPECT_EQ(calls[0]["ok"], true);
  EXPECT_EQ(calls[1]["dims"], json({2, 3}));
  EXPECT_EQ(calls[1]["class"], "int16");
  EXPECT_EQ(calls[1]["output"], "out.npy");
  EXPECT_EQ(calls[2]["line"], 3);
  EXPECT_EQ(calls[2]["ok"], false);
  EXPECT_EQ(calls[2]["identifier"], "qzecho:failed");
}

// ---- file arguments converted to a class ----

struct ConversionCase {
  // One file of numbers, the class prefix put before its name, and the complete text printed for
  // the converted result.
  const char* name;
  const char* descr;
  // Held as double and narrowed to the type of descr when the file is written, so "<i4" rows must
  // stay within the int32 range, and "<f4" rows are rounded to single first.
  std::vector<double> values;  // stored as descr says
  const char* prefix;
  std::string out;
};

class QzrunConversionTest : public QzrunTest,
                            public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(QzrunConversionTest, ConvertsByTheHostRules) {
  const ConversionCase& row = GetParam();
  const std::string descr = row.descr;
  // A row with a descr that has no branch below would leave data empty and give a file without
  // elements, so a new element type needs a branch of its own.
  std::string data;
  if (descr == "<f8") data = qzruntest::bytesOf<double>(row.values);
  if (descr == "<f4") {
    data = qzruntest::bytesOf<float>(std::vector<float>(row.values.begin(), row.values.end()));
  }
  if (descr == "<i4") {
    data = qzruntest::bytesOf<std::int32_t>(
        std::vector<std::int32_t>(row.values.begin(), row.values.end()));
  }
  // The file is one-dimensional, with shape (n,); qzrun turns that into a row, so the expected
  // texts say 1xn.
  const std::string shape = std::to_string(row.values.size());
  write("in.npy", qzruntest::npyFile("{'descr': '" + descr +
                                         "', 'fortran_order': False, 'shape': (" + shape + ",), }",
                                     data));
  const Outcome outcome = run({"{echo}", std::string(row.prefix) + "in.npy"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Doubles show single rounding: 0.1 stored as "<f4" and converted to double prints
  // 0.10000000149011612, while the same value kept as single prints the shortest text, 0.1.
  EXPECT_EQ(outcome.out, row.out);
}

// Ties go away from zero, then the value is clamped: 2.5 becomes 3, and -0.5 becomes -1 for int64
// but 0 for uint8. Two inputs catch rounding done by adding one half in double:
// 0.49999999999999994 would become 1 instead of 0, and 4503599627370497 would become an even
// neighbour. 2147483520 and 4294967040 are the largest single values below 2^31 and 2^32, so they
// must pass unchanged while larger ones saturate.
INSTANTIATE_TEST_SUITE_P(
    Qzrun, QzrunConversionTest,
    ::testing::Values(
        ConversionCase{"TiesAwayFromZeroAndSaturated",
                       "<f8",
                       {-0.5, 0.5, 1.5, 2.5, 254.5, 255.5, -1e9, 1e9, 0.49999999999999994},
                       "uint8:",
                       "uint8 1x9: 0 1 2 3 255 255 0 255 0\n"},
        ConversionCase{"NanToZeroInfinitiesSaturate",
                       "<f8",
                       {NAN, INFINITY, -INFINITY, -2.5, -128.5},
                       "int8:",
                       "int8 1x5: 0 127 -128 -3 -128\n"},
        ConversionCase{"IntegersSaturate",
                       "<i4",
                       {-70000, -32769, 32767, 70000},
                       "int16:",
                       "int16 1x4: -32768 -32768 32767 32767\n"},
        ConversionCase{
            "IntegersToUnsigned", "<i4", {-1, 65536, 7}, "uint16:", "uint16 1x3: 0 65535 7\n"},
        ConversionCase{
            "SingleRoundsToNearest", "<f8", {0.1, 1e300}, "single:", "single 1x2: 0.1 inf\n"},
        ConversionCase{
            "SingleToDouble", "<f4", {0.1}, "double:", "double 1x1: 0.10000000149011612\n"},
        ConversionCase{
            "ToLogical", "<f8", {0, -0.0, 2, -0.5}, "logical:", "logical 1x4: 0 0 1 1\n"},
        ConversionCase{"SameClassUnchanged", "<f8", {1.25}, "double:", "double 1x1: 1.25\n"},
        ConversionCase{"Uint32Ends",
                       "<f8",
                       {4294967294.5, 4294967295.4, 4294967295.5, -0.4},
                       "uint32:",
                       "uint32 1x4: 4294967295 4294967295 4294967295 0\n"},
        ConversionCase{"Int32EndsFromSingle",
                       "<f4",
                       {3e9, -3e9, 2147483520, -2147483648},
                       "int32:",
                       "int32 1x4: 2147483647 -2147483648 2147483520 -2147483648\n"},
        ConversionCase{"Uint32FromSingle",
                       "<f4",
                       {4294967040, 5e9},
                       "uint32:",
                       "uint32 1x2: 4294967040 4294967295\n"},
        ConversionCase{"Int64Ends",
                       "<f8",
                       {9.3e18, -9.3e18, -0.5, 4503599627370497},
                       "int64:",
                       "int64 1x4: 9223372036854775807 -9223372036854775808 -1 4503599627370497\n"},
        ConversionCase{"Uint64FromNegative", "<i4", {-3, 5}, "uint64:", "uint64 1x2: 0 5\n"}),
    qzruntest::RowName());

TEST_F(QzrunTest, ConversionRefusesWhatItCannotConvert) {
  // NaN becomes 0 in the integer classes, but logical has no value for it. The refusal is a file
  // argument's usage error, so the status is 2 and not the module's 1.
  write("nan.npy", qzruntest::npyFile("{'descr': '<f8', 'fortran_order': False, 'shape': (1,), }",
                                      qzruntest::bytesOf<double>({NAN})));
  const Outcome logical = run({"{echo}", "logical:nan.npy"});
  EXPECT_EQ(logical.status, 2);
  EXPECT_TRUE(
      contains(logical.err, "argument 1, file 'nan.npy': NaN cannot be converted to logical"))
      << logical.err;
  // Here the class is the obstacle and not the value, so the message names double and char instead
  // of NaN.
  const Outcome character = run({"{echo}", "char:nan.npy"});
  EXPECT_EQ(character.status, 2);
  EXPECT_TRUE(contains(character.err, "cannot convert double to char")) << character.err;
}

// ---- standard output and JSON that must stay sound ----

TEST_F(QzrunTest, AFailedWriteToStandardOutputIsAFailure) {
  for (const std::vector<std::string>& words : {std::vector<std::string>{"--json", "{echo}", "1"},
                                                {"{echo}", "[1 2; 3 4]"},
                                                {"--help"},
                                                {"--list"}}) {
    // Writes to /dev/full fail as on a full disk. Short output usually sits in a buffer until it
    // is flushed, so qzrun must check the flush as well as the writes. The four command lines
    // cover JSON, text, help and the module list; the status is 2 although the calls themselves
    // succeed.
    const Outcome outcome = run(words, "", "", qzrunPath, "/dev/full");
    EXPECT_EQ(outcome.status, 2) << words.front();
    EXPECT_TRUE(contains(outcome.err, "cannot write to standard output")) << outcome.err;
  }
}

TEST_F(QzrunTest, JsonStaysValidForNamesThatAreNotUtf8) {
  const Outcome written = run({"--json", "{echo}", "1", "-o", "\xff\xfe.npy"});
  EXPECT_EQ(written.status, 0) << written.err;
  // Neither byte can occur in UTF-8, and each is replaced by U+FFFD, the bytes EF BF BD, so two
  // bad bytes give two marks. Left as they were, they would make the line invalid JSON and the
  // parse in onlyLine would fail.
  EXPECT_EQ(onlyLine(written.out)["output"], "\xEF\xBF\xBD\xEF\xBF\xBD.npy");
  const Outcome missing = run({"--json", "{echo}", "caf\xe9.npy"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(contains(onlyLine(missing.out)["usage_error"].get<std::string>(),
                       "file 'caf\xEF\xBF\xBD.npy'"));
}

TEST_F(QzrunTest, OptionsFollowTheArguments) {
  // One option stands between the module and its argument, the other at the very end; neither may
  // be taken for an argument of the module.
  const Outcome outcome = run({"{echo}", "-o", "out.npy", "int8:[1 2]", "--json"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(onlyLine(outcome.out)["output"], "out.npy");
  EXPECT_TRUE(sameValues(valuesOf(qzrun::readNpy((folder_ / "out.npy").string()).get()), {1, 2}));
}

// ---- batch lines ----

TEST_F(QzrunTest, BatchPathsResolveAgainstTheBatchFolder) {
  // Run from the test folder; the batch, its module copy, its input and its
  // output live in sub/, named relative to it. Quoted names keep blanks.
  fs::create_directories(folder_ / "sub" / "my mods");
  // The copy is stored below sub/ under a folder name with a blank, so the batch can load it only
  // if module paths, too, are taken relative to the batch file and quotes keep the blank.
  fs::copy_file(echoPath, folder_ / "sub" / "my mods" / "qzecho.so");
  write("sub/in put.npy",
        qzruntest::npyFile("{'descr': '<i2', 'fortran_order': False, 'shape': (2,), }",
                           qzruntest::bytesOf<std::int16_t>({4, -5})));
  // The two lines swap single and double quotes, so both kinds are tried on the module and on the
  // input.
  write("sub/jobs",
        "'my mods/qzecho.so' \"in put.npy\" -o 'out put.npy'\n"
        "\"my mods/qzecho.so\" 'in put.npy'\n");
  const Outcome outcome = run({"--batch", "sub/jobs"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "sub/jobs:2: int16 1x2: 4 -5\n");
  const qz::ArrayPtr written = qzrun::readNpy((folder_ / "sub" / "out put.npy").string());
  EXPECT_TRUE(sameValues(valuesOf(written.get()), {4, -5}));
  EXPECT_FALSE(fs::exists(folder_ / "out put.npy"));
}

TEST_F(QzrunTest, BatchFromStandardInputResolvesAgainstTheCurrentFolder) {
  write("in.npy", qzruntest::npyFile("{'descr': '<u1', 'fortran_order': False, 'shape': (1,), }",
                                     qzruntest::bytesOf<std::uint8_t>({9})));
  // A batch from standard input has no folder of its own, so in.npy is looked for where qzrun was
  // started, which run makes the test folder. The label for such lines is <stdin>.
  const Outcome outcome = run({"--batch", "-"}, expand("{echo} in.npy\n"));
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "<stdin>:1: uint8 1x1: 9\n");
}

TEST_F(QzrunTest, BatchRefusesBadLinesByNumberAndGoesOn) {
  // An array and not a pointer, so that sizeof knows the full length. A string built from the
  // pointer alone would end at the first NUL; the - 1 below drops the terminating zero.
  const char withNul[] = "{echo} se\0cret.npy -o x\0.npy\n";
  write("jobs", expand(std::string(withNul, sizeof withNul - 1) + "{echo} 'unclosed\n"
                                                                  "{echo} 3\n"));
  const Outcome outcome = run({"--batch", "jobs"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "jobs:3: double 1x1: 3\n");
  EXPECT_TRUE(contains(outcome.err, "qzrun: jobs:1: the line holds a NUL byte")) << outcome.err;
  EXPECT_TRUE(contains(outcome.err, "qzrun: jobs:2: a ' is not closed")) << outcome.err;
  // If the line were cut at its NUL bytes, the output name would shrink to "x" and the input name
  // to "se". Neither may appear, as the whole line is refused.
  EXPECT_FALSE(fs::exists(folder_ / "x"));
  EXPECT_FALSE(fs::exists(folder_ / "se"));

  // The same batch again, to see that a refused line also gets a JSON line with its number and
  // status, and not just a message.
  const Outcome asJson = run({"--json", "--batch", "jobs"});
  std::istringstream lines(asJson.out);
  std::string first;
  std::getline(lines, first);
  EXPECT_EQ(json::parse(first)["line"], 1);
  EXPECT_EQ(json::parse(first)["status"], 2);
}

// ---- the mapping form ----

// in/ holds .npy files of one element each: the echo request (0 copies, 2
// fails) for the call "qzecho 7 in/FILE".
class QzrunMapTest : public QzrunTest {
 protected:
  // Writes one scalar file per pair, its value being the request the echo module receives. out/ is
  // created along with in/ because qzrun refuses an output folder that does not exist.
  void makeInputs(const std::vector<std::pair<std::string, double>>& files) {
    fs::create_directories(folder_ / "in");
    fs::create_directories(folder_ / "out");
    for (const auto& [name, request] : files) {
      write("in/" + name,
            qzruntest::npyFile("{'descr': '<f8', 'fortran_order': False, 'shape': (), }",
                               qzruntest::bytesOf<double>({request})));
    }
  }
};

TEST_F(QzrunMapTest, RunsEveryFileAndGoesOnAfterFailures) {
  // Three files copy, b makes the module fail and e cannot be read at all, so both kinds of
  // failure occur among calls that succeed.
  makeInputs({{"a.npy", 0}, {"b.npy", 2}, {"c.npy", 0}, {"d.npy", 0}});
  write("in/e.npy", "not an npy file");
  const Outcome outcome =
      run({"map", "-j", "3", "{echo}", "int8:[1 2]", "in/*.npy", "-o", "out/{stem}.npy"});
  EXPECT_EQ(outcome.status, 2) << "the worst of a module error and a file error";
  for (const char* name : {"a", "c", "d"}) {
    const fs::path written = folder_ / "out" / (std::string(name) + ".npy");
    ASSERT_TRUE(fs::exists(written)) << name;
    EXPECT_TRUE(sameValues(valuesOf(qzrun::readNpy(written.string()).get()), {1, 2}));
    // With three workers the files may finish in any order, so lines are looked for one by one
    // instead of comparing the whole output.
    EXPECT_TRUE(contains(outcome.out, "in/" + std::string(name) + ".npy -> out/" + name + ".npy"));
  }
  EXPECT_FALSE(fs::exists(folder_ / "out" / "b.npy"));
  EXPECT_FALSE(fs::exists(folder_ / "out" / "e.npy"));
  EXPECT_TRUE(contains(outcome.err, "in/b.npy: error: qzecho: Echo failed:")) << outcome.err;
  // The file counts as argument 2, since the literal int8:[1 2] comes before the pattern among the
  // call's words.
  EXPECT_TRUE(contains(outcome.err, "in/e.npy: qzrun: argument 2, file 'in/e.npy': not a .npy"))
      << outcome.err;
  EXPECT_TRUE(contains(outcome.out,
                       "map: 5 files, 3 ok, 2 failed (module errors 1, usage or file "
                       "errors 1)"))
      << outcome.out;
}

TEST_F(QzrunMapTest, JsonNamesEachInput) {
  makeInputs({{"a.npy", 0}, {"b.npy", 2}});
  const Outcome outcome = run({"--json", "map", "{echo}", "7", "in/*.npy"});
  EXPECT_EQ(outcome.status, 1);
  // --json may also follow "map" or come among the call's words.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"map", "--json", "{echo}", "7", "in/*.npy"},
        {"map", "{echo}", "7", "in/*.npy", "--json"}}) {
    // Both spellings must give what the first run gave: two lines beginning with a brace, one per
    // file, and no summary between them.
    const Outcome other = run(words);
    EXPECT_EQ(std::count(other.out.begin(), other.out.end(), '\n'), 2) << other.out;
    EXPECT_EQ(other.out.front(), '{') << other.out;
  }
  std::istringstream lines(outcome.out);
  // Keyed by input, so the checks do not depend on which call ends first. The "line" key belongs
  // to batches and must be absent here.
  std::map<std::string, json> byInput;
  for (std::string text; std::getline(lines, text);) {
    const json line = json::parse(text);
    byInput[line["input"].get<std::string>()] = line;
    EXPECT_FALSE(line.contains("line"));
  }
  ASSERT_EQ(byInput.size(), 2u) << outcome.out;
  EXPECT_EQ(byInput["in/a.npy"]["ok"], true);
  EXPECT_EQ(byInput["in/a.npy"]["dims"], json({1, 1}));
  EXPECT_EQ(byInput["in/b.npy"]["identifier"], "qzecho:failed");
  // Under --json the summary moves to standard error, so that standard output holds JSON lines
  // alone.
  EXPECT_TRUE(contains(outcome.err, "map: 2 files, 1 ok, 1 failed")) << outcome.err;
}

TEST_F(QzrunMapTest, ShardsSplitTheSortedListAndCoverItOnce) {
  std::vector<std::pair<std::string, double>> files;
  // The files are created out of order on purpose: shards must be cut from the sorted list and not
  // from the order in the folder.
  for (const char* name : {"g", "c", "a", "f", "b", "e", "d"})
    files.push_back({std::string(name) + ".npy", 0});
  makeInputs(files);
  std::vector<std::string> seen;
  // Shards are numbered from 1. Their dry-run lines are gathered in shard order without sorting,
  // so the comparison below also fixes which neighbours stay together.
  for (int k = 1; k <= 3; ++k) {
    const std::string shard = std::to_string(k) + "/3";
    const Outcome outcome =
        run({"map", "--shard", shard, "--dry-run", "{echo}", "in/*.npy", "-o", "out/{name}"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::istringstream lines(outcome.out);
    for (std::string line; std::getline(lines, line);) seen.push_back(line);
  }
  // Seven files in three shards fall into consecutive blocks: a b, c d, e f g. Dealing them out in
  // turn would give a, d, g first and fail here, as would a file that is missing or listed twice.
  EXPECT_EQ(seen, (std::vector<std::string>{"in/a.npy -> out/a.npy", "in/b.npy -> out/b.npy",
                                            "in/c.npy -> out/c.npy", "in/d.npy -> out/d.npy",
                                            "in/e.npy -> out/e.npy", "in/f.npy -> out/f.npy",
                                            "in/g.npy -> out/g.npy"}));
  // A real run of one shard calls exactly its files.
  const Outcome second = run({"--json", "map", "--shard", "2/3", "{echo}", "in/*.npy"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(contains(second.out, "\"input\":\"in/c.npy\""));
  EXPECT_TRUE(contains(second.out, "\"input\":\"in/d.npy\""));
  EXPECT_EQ(std::count(second.out.begin(), second.out.end(), '\n'), 2) << second.out;
}

TEST_F(QzrunMapTest, TakesAListOfInputs) {
  makeInputs({{"a.npy", 0}, {"b b.npy", 0}});
  // A list has one name per line, taken whole: the blank in "b b.npy" needs no quotes, and the
  // empty line is passed over.
  write("list", "in/b b.npy\n\nin/a.npy\n");
  // The class prefix stands before the @ and applies to the files named in the list, not to the
  // list itself. That is why the result below is int16 although the file holds a double.
  const Outcome outcome = run({"map", "{echo}", "int16:@list", "-o", "out/{stem}.npy"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const qz::ArrayPtr written = qzrun::readNpy((folder_ / "out" / "b b.npy").string());
  EXPECT_EQ(qzGetClassID(written.get()), qzINT16_CLASS);
  EXPECT_TRUE(fs::exists(folder_ / "out" / "a.npy"));
}

TEST_F(QzrunMapTest, RefusesBeforeAnyCall) {
  makeInputs({{"a.npy", 0}, {"b.npy", 0}});
  // Each case is found from the command line and the file names alone: no match, no argument that
  // names inputs, two inputs sharing one output since "out/x.npy" has no placeholder, an output
  // that would overwrite an input, a missing output folder, and shard 3 of 2.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"map", "{echo}", "in/*.tif"}, "no files match 'in/*.tif'"},
      {{"map", "{echo}", "1", "2"}, "map needs one argument naming its inputs"},
      {{"map", "{echo}", "in/*.npy", "-o", "out/x.npy"}, "gives 'out/x.npy' for both"},
      {{"map", "{echo}", "in/*.npy", "-o", "in/{name}"}, "which is one of the inputs"},
      {{"map", "{echo}", "in/*.npy", "-o", "nowhere/{name}"}, "the output folder 'nowhere'"},
      {{"map", "--shard", "3/2", "{echo}", "in/*.npy"}, "--shard takes K/N"}};
  for (const auto& [words, part] : cases) {
    const Outcome outcome = run(words);
    EXPECT_EQ(outcome.status, 2) << part;
    EXPECT_TRUE(contains(outcome.err, part)) << outcome.err;
    EXPECT_EQ(outcome.out, "") << part;
  }
  // Standard output was empty in each case and no output file exists, so the refusal came before
  // the first call and not halfway through the files.
  EXPECT_TRUE(fs::is_empty(folder_ / "out"));
}

// ---- help and the modules found ----

TEST_F(QzrunTest, ListsTheModulesOnTheSearchPath) {
  const Outcome outcome = run({"--module-path", "good", "--list"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Names in a column as wide as the longest, then the file a lookup loads.
  EXPECT_TRUE(contains(outcome.out, "\nqzecho    good/qzecho.so\n")) << outcome.out;
  // good/ holds the echo module alone, so this description must come from outside the folder
  // given: --list does not stop at --module-path.
  EXPECT_TRUE(contains(outcome.out, "\n  a uint16 image divided by a factor")) << outcome.out;
  // A name found in two folders is listed once, from the folder a lookup
  // would load it from.
  const Outcome shadowed = run({"--module-path", "bad", "--module-path", "good", "--list"});
  // bad/qzecho.so is listed although it cannot be loaded. The list shows what a lookup would pick,
  // even when the call would then fail.
  EXPECT_TRUE(contains(shadowed.out, "\nqzecho    bad/qzecho.so\n")) << shadowed.out;
  EXPECT_FALSE(contains(shadowed.out, "good/qzecho.so")) << shadowed.out;
  EXPECT_EQ(run({"--list", "{echo}"}).status, 2);
}

TEST_F(QzrunTest, HelpOfAModuleComesBothWays) {
  const Outcome named = run({"help", "{echo}"});
  // --help wins although the call is otherwise complete: the output equals that of the help
  // command, so no result of the module is in it.
  const Outcome after = run({"{echo}", "1", "--help"});
  EXPECT_EQ(named.status, 0);
  EXPECT_EQ(named.out, after.out);
  EXPECT_TRUE(contains(named.out, "qzecho is not one of this project's modules")) << named.out;
  EXPECT_EQ(run({"help"}).status, 2);
}

TEST_F(QzrunMapTest, AWorkerThatDiesCostsOnlyItsFile) {
  // Request 8 kills the process that runs the module, which is worse than an error the module
  // reports. The files after b show that the work goes on.
  makeInputs({{"a.npy", 0}, {"b.npy", 8}, {"c.npy", 0}, {"d.npy", 0}, {"e.npy", 0}});
  const Outcome outcome = run({"map", "-j", "2", "{echo}", "7", "in/*.npy"});
  // A lost worker counts as a usage or file error, status 2, because no module error was ever
  // reported.
  EXPECT_EQ(outcome.status, 2);
  EXPECT_TRUE(contains(outcome.err,
                       "in/b.npy: qzrun: the worker ended by signal 6 while on "
                       "'in/b.npy'"))
      << outcome.err;
  for (const char* name : {"a", "c", "d", "e"}) {
    // Without -o a map line gives class and size but not the value, which a single call would
    // print as "double 1x1: 7".
    EXPECT_TRUE(contains(outcome.out, "in/" + std::string(name) + ".npy: double 1x1\n")) << name;
  }
  EXPECT_TRUE(contains(outcome.out, "map: 5 files, 4 ok, 1 failed")) << outcome.out;
}

TEST_F(QzrunMapTest, ThreadsReachTheModules) {
  // The single input holds request 7, so the file that the map writes contains the thread number
  // its worker was given.
  makeInputs({{"a.npy", 7}});
  // One call: --threads sets QZ_NUM_THREADS before the module loads.
  EXPECT_EQ(run({"--threads", "3", "{echo}", "1", "7"}).out, "double 1x1: 3\n");
  EXPECT_EQ(run({"--threads", "0", "{echo}", "1", "7"}).status, 2);
  // Workers side by side run one thread each unless told otherwise.
  const auto workerThreads = [&](std::vector<std::string> options) {
    // The options are put before "map", so --threads is tried in the general place. The vector is
    // taken by value, so one call's words do not pile up in the next.
    for (const char* word : {"map", "-j", "2", "{echo}", "1", "in/*.npy", "-o", "out/{name}"}) {
      options.push_back(word);
    }
    const Outcome outcome = run(options);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return valuesOf(qzrun::readNpy((folder_ / "out" / "a.npy").string()).get());
  };
  // This default can be seen only because run removes QZ_NUM_THREADS from the environment. The
  // second call writes over the same out/a.npy.
  EXPECT_TRUE(sameValues(workerThreads({}), {1}));
  EXPECT_TRUE(sameValues(workerThreads({"--threads", "4"}), {4}));
}

TEST_F(QzrunMapTest, ShowsProgressOnATerminalOnly) {
  if (std::system("command -v script >/dev/null") != 0)
    GTEST_SKIP() << "no script(1) for a terminal";
  makeInputs({{"a.npy", 0}, {"b.npy", 0}});
  write("jobs", expand("{echo} 1\n# a comment\n{echo} 2\n"));
  // script(1) gives the command a terminal and copies what it shows to a file.
  const auto onTerminal = [&](const std::string& words) {
    // The command passes through two shells. The program path is quoted for the one that script
    // starts, then the whole command is quoted for the one std::system starts. words goes in as it
    // is, so the caller must quote patterns itself. With -e, script returns the command's own
    // status, which the check below needs.
    const std::string command = "cd " + shellQuoted(folder_.string()) + " && script -qec " +
                                shellQuoted(shellQuoted(qzrunPath) + " " + words) +
                                " typescript >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << words;
    return slurp(folder_ / "typescript");
  };
  const std::string batch = onTerminal("--batch jobs");
  // The total counts calls and not lines: the comment in jobs is left out, so there are two. The
  // second call is still labelled with its line number in the file, 3.
  EXPECT_TRUE(contains(batch, "1/2  ")) << batch;
  EXPECT_TRUE(contains(batch, "line 3: ")) << batch;
  // \r returns to the start of the line and \033[K erases to its end, so a result printed next
  // does not run into leftovers of the progress text.
  EXPECT_TRUE(contains(batch, "\r\033[K")) << "the progress line is cleared";
  EXPECT_TRUE(contains(batch, "jobs:3: double 1x1: 2")) << batch;
  const std::string map = onTerminal("map " + shellQuoted(echoPath) + " 'in/*.npy'");
  EXPECT_TRUE(contains(map, "2/2  ")) << map;
  // Redirected, the same runs show no progress at all.
  EXPECT_EQ(run({"--batch", "jobs"}).err, "");
  EXPECT_EQ(run({"map", "{echo}", "in/*.npy"}).err, "");
}

}  // namespace
