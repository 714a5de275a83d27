// The qzrun program, run as a user runs it: exit statuses, what reaches
// standard output and standard error, JSON lines, module lookup, files, and
// batches in which a module stays loaded.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "npy.h"
#include "values.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qzruntest::operator<<;
using qzruntest::sameValues;
using qzruntest::valuesOf;

const std::string qzrunPath = QZRUN_EXECUTABLE;
const std::string echoPath = QZRUN_ECHO_MODULE;

struct Outcome {
  int status = -1;  // -1: did not exit normally
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string shellQuoted(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Each test runs in a fresh folder holding a copy of the echo module in
// good/, a file named like a module that is none in bad/, and a bad .npy.
class QzrunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("qzrun_") + test->test_suite_name() + "_" + test->name();
    std::replace(name.begin(), name.end(), '/', '_');
    folder_ = fs::path(::testing::TempDir()) / name;
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "good");
    fs::create_directories(folder_ / "bad");
    fs::copy_file(echoPath, folder_ / "good" / "qzecho.so");
    write("bad/qzecho.so", "not a shared library");
    write("bad.npy", "garbage");
  }
  void TearDown() override { fs::remove_all(folder_); }

  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
  }

  // Replaces {echo} by the echo module's path and {dir} by the test folder.
  std::string expand(std::string word) const {
    const std::map<std::string, std::string> names = {{"{echo}", echoPath},
                                                      {"{dir}", folder_.string()}};
    for (const auto& [name, value] : names) {
      for (std::size_t at = word.find(name); at != std::string::npos; at = word.find(name)) {
        word.replace(at, name.size(), value);
      }
    }
    return word;
  }

  // Runs qzrun (or another copy of it) in the test folder with the words as
  // arguments, input as standard input and QZ_MODULE_PATH as given.
  Outcome run(const std::vector<std::string>& words, const std::string& input = "",
              const std::string& modulePath = "", const std::string& program = qzrunPath) {
    write("stdin", input);
    std::string command = "cd " + shellQuoted(folder_.string()) + " && env -u QZ_MODULE_PATH ";
    if (!modulePath.empty()) command += "QZ_MODULE_PATH=" + shellQuoted(expand(modulePath)) + " ";
    command += shellQuoted(program);
    for (const std::string& word : words) command += " " + shellQuoted(expand(word));
    command += " <stdin >stdout 2>stderr";
    const int raw = std::system(command.c_str());
    Outcome outcome;
    if (raw != -1 && WIFEXITED(raw)) outcome.status = WEXITSTATUS(raw);
    outcome.out = slurp(folder_ / "stdout");
    outcome.err = slurp(folder_ / "stderr");
    return outcome;
  }

  fs::path folder_;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---- exit statuses ----

// What a build with image support says, or a build without.
constexpr const char* imagesOr(const char* withImages, const char* withoutImages) {
  return QZRUN_IMAGES ? withImages : withoutImages;
}

struct StatusCase {
  const char* name;
  std::vector<std::string> words;
  int status;
  const char* stderrPart;  // part of standard error
};

class QzrunStatusTest : public QzrunTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(QzrunStatusTest, ExitsWithTheDocumentedStatus) {
  const StatusCase& row = GetParam();
  const Outcome outcome = run(row.words);
  EXPECT_EQ(outcome.status, row.status) << outcome.err;
  EXPECT_TRUE(contains(outcome.err, row.stderrPart)) << outcome.err;
  if (row.status == 2 && !contains(outcome.err, "Try 'qzrun --help'")) {
    // A usage error of a call is reported by qzrun, and the call not made.
    EXPECT_EQ(outcome.err.rfind("qzrun: ", 0), 0u) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
  EXPECT_FALSE(fs::exists(folder_ / "out.tif"));
}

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
        StatusCase{"MissingNpy", {"{echo}", "missing.npy"}, 2, "cannot open 'missing.npy'"},
        StatusCase{"MalformedNpy", {"{echo}", "bad.npy"}, 2, "bad.npy: not a .npy file"},
        StatusCase{"ImageInput",
                   {"{echo}", "photo.png"},
                   2,
                   imagesOr("'photo.png': cannot open", "images are not supported")},
        StatusCase{"ImageOutput",
                   {"{echo}", "int8:1", "-o", "out.tif"},
                   2,
                   imagesOr("a TIFF image takes", "images are not supported")},
        StatusCase{
            "UnknownOutputFormat", {"{echo}", "1", "-o", "out.txt"}, 2, "cannot tell the format"},
        StatusCase{"OutputFolderMissing",
                   {"{echo}", "1", "-o", "no/such/out.npy"},
                   2,
                   "cannot write 'no/such/out.npy': the folder 'no/such' does not exist"},
        StatusCase{
            "NothingToWrite", {"{echo}", "1", "5", "-o", "out.npy"}, 2, "returned no result"},
        StatusCase{"ArgumentAfterOutput",
                   {"{echo}", "1", "-o", "out.npy", "2"},
                   2,
                   "input arguments come before them"},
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
  std::string out;
  std::string err;
};

class QzrunTextTest : public QzrunTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(QzrunTextTest, PrintsSummaryWarningsAndErrors) {
  const TextCase& row = GetParam();
  const Outcome outcome = run(row.words);
  EXPECT_EQ(outcome.status, row.status);
  EXPECT_EQ(outcome.out, row.out);
  EXPECT_EQ(outcome.err, row.err);
}

INSTANTIATE_TEST_SUITE_P(
    Qzrun, QzrunTextTest,
    ::testing::Values(
        TextCase{"Matrix", {"{echo}", "uint16:[1 2;3 4]"}, 0, "uint16 2x2: 1 3 2 4\n", ""},
        TextCase{"Specials",
                 {"{echo}", "[nan inf -inf -0 0.1]"},
                 0,
                 "double 1x5: nan inf -inf -0 0.1\n",
                 ""},
        TextCase{"SingleShortest", {"{echo}", "single:0.1"}, 0, "single 1x1: 0.1\n", ""},
        TextCase{"Int8", {"{echo}", "int8:[-5;7]"}, 0, "int8 2x1: -5 7\n", ""},
        TextCase{"Elided",
                 {"{echo}", "[1 2 3 4 5 6 7 8 9 10 11]"},
                 0,
                 "double 1x11: 1 2 3 4 5 6 7 8 9 10 ...\n",
                 ""},
        TextCase{"Empty", {"{echo}", "[]"}, 0, "double 0x0\n", ""},
        TextCase{"MatrixCutByTheShell",
                 {"{echo}", "[1", "2;", "3", "4]"},
                 0,
                 "double 2x2: 1 3 2 4\n",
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
  const Outcome outcome = run({"{echo}", "in.npy", "-o", "out.npy"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const std::string written = slurp(folder_ / "out.npy");
  const qz::ArrayPtr result = qzrun::parseNpy(written, "out.npy");
  EXPECT_TRUE(qzIsComplex(result.get()));
  EXPECT_TRUE(sameValues(valuesOf(result.get()), {1, 3, 2, 4}));
  EXPECT_TRUE(sameValues(valuesOf(result.get(), true), {-1, -3, -2, -4}));
  EXPECT_EQ(written, qzrun::formatNpy(result.get()));
}

TEST_F(QzrunTest, WritesNothingAfterAModuleError) {
  const Outcome outcome = run({"{echo}", "1", "2", "-o", "out.npy"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_FALSE(fs::exists(folder_ / "out.npy"));
}

TEST_F(QzrunTest, ReadsBackTheImagesItWrites) {
  if (!QZRUN_IMAGES) GTEST_SKIP() << "a build without image support";
  for (const std::string image : {"out.png", "out.tif"}) {
    ASSERT_EQ(run({"{echo}", "uint16:[1 2 3; 4 5 6]", "-o", image}).status, 0) << image;
    const Outcome outcome = run({"{echo}", image});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "uint16 2x3: 1 4 2 5 3 6\n") << image;
  }
}

// ---- JSON ----

json onlyLine(const std::string& out) {
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(out.back(), '\n');
  return json::parse(out);
}

TEST_F(QzrunTest, JsonDescribesASuccess) {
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
  EXPECT_EQ(ok["warnings"], json({"first line\nsecond \"line\"", "tab\there"}));
  EXPECT_EQ(ok["class"], "single");
  EXPECT_EQ(ok["dims"], json({1, 3}));
  EXPECT_EQ(ok["output"], nullptr);

  const Outcome failed = run({"--json", "{echo}", "1", "2"});
  EXPECT_EQ(failed.status, 1);
  const json error = onlyLine(failed.out);
  EXPECT_EQ(error["ok"], false);
  EXPECT_EQ(error["identifier"], "qzecho:failed");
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
  EXPECT_TRUE(contains(outcome.err, "qzrun: module 'nosuchmodule' not found"));
}

// ---- module lookup ----

struct LookupCase {
  const char* name;
  std::vector<std::string> words;
  std::string modulePath;  // QZ_MODULE_PATH
  bool moved;              // run a copy of qzrun in {dir}/build/bin, modules in {dir}/build/modules
  int status;
  std::string stderrPart;
};

class QzrunLookupTest : public QzrunTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(QzrunLookupTest, SearchesInTheDocumentedOrder) {
  const LookupCase& row = GetParam();
  std::string program = qzrunPath;
  if (row.moved) {
    fs::create_directories(folder_ / "build" / "bin");
    fs::create_directories(folder_ / "build" / "modules");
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
  const Outcome outcome = run({"--module-path", "{dir}/good", "--batch", "jobs"});
  EXPECT_EQ(outcome.status, 2) << "a usage error outranks a module error";
  EXPECT_EQ(outcome.out, "double 1x1: 1\ndouble 1x1: 2\ndouble 1x1: 5\n");
  EXPECT_EQ(outcome.err,
            "error: qzecho: Echo failed:\n\"as asked\" [qzecho:failed]\n"
            "qzrun: jobs:7: literal '[1 2' lacks ']'\n");
  const qz::ArrayPtr written = qzrun::readNpy((folder_ / "out.npy").string());
  EXPECT_TRUE(sameValues(valuesOf(written.get()), {1, 3, 2, 4}));
}

TEST_F(QzrunTest, BatchFromStandardInputWithJson) {
  const Outcome outcome =
      run({"--json", "--batch", "-"}, expand("{echo} 1 4\n"
                                             "{echo} int16:[1 2 3; 4 5 6] -o out.npy\n"
                                             "{echo} 1 2\n"));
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

}  // namespace
