// qzrun run as a user runs it: where a module is looked for, the modules
// listed, and help of a module.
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
using qzruntest::echoPath;
using qzruntest::Outcome;
using qzruntest::qzrunPath;
using qzruntest::QzrunTest;

namespace fs = std::filesystem;
using qzruntest::operator<<;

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

// ---- help and the modules found ----

TEST_F(QzrunTest, ListsTheModulesOnTheSearchPath) {
  const Outcome outcome = run({"--module-path", "good", "--list"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Names in a column as wide as the longest, then the file a lookup loads.
  EXPECT_TRUE(contains(outcome.out, "\nqzecho    good/qzecho.so\n")) << outcome.out;
  EXPECT_TRUE(contains(outcome.out, "\n  a uint16 image divided by a factor")) << outcome.out;
  // A name found in two folders is listed once, from the folder a lookup
  // would load it from.
  const Outcome shadowed = run({"--module-path", "bad", "--module-path", "good", "--list"});
  EXPECT_TRUE(contains(shadowed.out, "\nqzecho    bad/qzecho.so\n")) << shadowed.out;
  EXPECT_FALSE(contains(shadowed.out, "good/qzecho.so")) << shadowed.out;
  EXPECT_EQ(run({"--list", "{echo}"}).status, 2);
}

TEST_F(QzrunTest, HelpOfAModuleComesBothWays) {
  const Outcome named = run({"help", "{echo}"});
  const Outcome after = run({"{echo}", "1", "--help"});
  EXPECT_EQ(named.status, 0);
  EXPECT_EQ(named.out, after.out);
  EXPECT_TRUE(contains(named.out, "qzecho is not one of this project's modules")) << named.out;
  EXPECT_EQ(run({"help"}).status, 2);
}

}  // namespace
