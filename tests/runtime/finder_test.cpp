// The module finder both hosts stand on: the search path in its order, the
// first folder winning, what a failed lookup says, the modules folder beside
// a host's file, and a finder that looks each name up once until its search
// path changes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "moduletest.h"
#include "qzembed/finder.h"
#include "qzembed/limits.h"
#include "rows.h"
#include "workers/pool.h"

namespace {

namespace fs = std::filesystem;
using Folders = std::vector<std::string>;

static_assert(qz::maxThreads == workers::maxThreads,
              "the hosts refuse exactly the thread counts the modules' pools would cut");

constexpr double callCounter = 10;  // the probe's operation: calls since load

double callsSinceLoad(qz::Module& module) {
  const qz::CallResult outcome = qztest::callModule(module, {qztest::scalar(callCounter).get()});
  EXPECT_TRUE(qztest::succeeded(outcome));
  return outcome.result ? qzGetScalar(outcome.result.get()) : -1;
}

class FinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = fs::path(::testing::TempDir()) /
              ("finder_" + std::string(test->name()) + "_" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // A folder of the test's own, with a copy of the probe module under each
  // of the names given (NAME.so).
  std::string folderWith(const std::string& name, const std::vector<std::string>& modules) {
    const fs::path folder = folder_ / name;
    fs::create_directories(folder);
    for (const std::string& module : modules) {
      fs::copy_file(qztest::testModulePath("probe64"), folder / (module + ".so"));
    }
    return folder.string();
  }

  fs::path folder_;
};

struct SearchPathCase {
  const char* name;
  Folders given;
  const char* modulePath;  // QZ_MODULE_PATH's value; null: not set
  Folders expected;        // before the host's own folder
};

class SearchPathTest : public ::testing::TestWithParam<SearchPathCase> {};

TEST_P(SearchPathTest, GivenThenTheVariableThenTheHostsOwn) {
  const SearchPathCase& row = GetParam();
  Folders expected = row.expected;
  expected.push_back("own");
  EXPECT_EQ(qz::moduleSearchPath(row.given, row.modulePath, "own"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SearchPathTest,
    ::testing::Values(SearchPathCase{"Unset", {"a"}, nullptr, {"a"}},
                      SearchPathCase{"Empty", {}, "", {}},
                      SearchPathCase{"EmptyEntriesSkipped", {"a"}, ":b::c:", {"a", "b", "c"}},
                      SearchPathCase{"OneFolder", {}, "/x/y", {"/x/y"}},
                      SearchPathCase{"GivenKeepTheirOrder", {"z", "a"}, "m", {"z", "a", "m"}}),
    qztest::RowName());

TEST_F(FinderTest, TheFirstFolderThatHasTheNameWins) {
  const std::string first = folderWith("first", {"alpha"});
  const std::string second = folderWith("second", {"alpha", "beta"});
  const Folders path = {folder_ / "missing", first, second};
  EXPECT_EQ(qz::locateModule("alpha", path), first + "/alpha.so");
  EXPECT_EQ(qz::locateModule("beta", path), second + "/beta.so");

  const std::vector<qz::FoundModule> found = qz::findModules(path);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "alpha");
  EXPECT_EQ(found[0].path, first + "/alpha.so");
  EXPECT_EQ(found[1].name, "beta");
}

TEST_F(FinderTest, AFileNameIsTakenAsItIs) {
  const std::string folder = folderWith("files", {"gamma"});
  EXPECT_EQ(qz::locateModule(folder + "/gamma.so", {}), folder + "/gamma.so");
  try {
    qz::locateModule(folder + "/none.so", {folder});
    FAIL() << "a missing file was found";
  } catch (const qz::ModuleNotFound& failure) {
    EXPECT_EQ(std::string(failure.what()), "module file '" + folder + "/none.so' not found");
    EXPECT_EQ(failure.module(), folder + "/none.so");
  }
}

struct MissingCase {
  const char* name;
  std::string module;
  std::string expected;  // the message after "module ", with FOLDER for the folder
};

class MissingModuleTest : public FinderTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingModuleTest, SaysWhereItLookedAndNoHostsWords) {
  const std::string folder = folderWith("near", {"lutquot"});
  std::string expected = "module " + GetParam().expected;
  expected.replace(expected.find("FOLDER"), 6, folder);
  try {
    qz::locateModule(GetParam().module, {folder});
    FAIL() << "a missing module was found";
  } catch (const qz::ModuleNotFound& failure) {
    EXPECT_EQ(std::string(failure.what()), expected);
    EXPECT_EQ(failure.module(), GetParam().module);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MissingModuleTest,
    ::testing::Values(
        MissingCase{"Misspelt", "lutqout",
                    "'lutqout' not found (looked for lutqout.so in FOLDER); did you mean lutquot?"},
        MissingCase{"NothingNear", "pixquot",
                    "'pixquot' not found (looked for pixquot.so in FOLDER)"},
        MissingCase{"LongNameCut", std::string(300, 'x'),
                    "'" + std::string(200, 'x') +
                        "...' (300 characters) not found (looked for NAME.so in FOLDER)"}),
    qztest::RowName());

TEST_F(FinderTest, TheModulesFolderBesideTheHostsFile) {
  const fs::path self = folder_ / "bin" / "host";
  fs::create_directories(folder_ / "bin");
  fs::create_directories(folder_ / "lib" / "modules");
  EXPECT_EQ(qz::modulesFolderBeside(self.string(), {"../modules", "../lib/modules"}, "configured"),
            (folder_ / "lib" / "modules").string());
  fs::create_directories(folder_ / "modules");
  EXPECT_EQ(qz::modulesFolderBeside(self.string(), {"../modules", "../lib/modules"}, "configured"),
            (folder_ / "modules").string());
  EXPECT_EQ(qz::modulesFolderBeside(self.string(), {"../none"}, "configured"), "configured");
  EXPECT_EQ(qz::modulesFolderBeside("", {"."}, "configured"), "configured");
  // This test program is the file that holds its own code.
  EXPECT_EQ(qz::fileHolding(reinterpret_cast<const void*>(&callsSinceLoad)),
            fs::canonical(qz::executableFile()).string());
}

TEST_F(FinderTest, ANameIsLookedUpOnceUntilTheSearchPathChanges) {
  const std::string first = folderWith("first", {"probe"});
  const std::string second = folderWith("second", {"probe"});
  qz::ModuleFinder finder({first});
  qz::Module& found = finder.load("probe");
  EXPECT_EQ(found.path(), first + "/probe.so");
  EXPECT_EQ(callsSinceLoad(found), 1);

  // Gone from the folder, the name still gives the module found: no second
  // lookup, and the module's state goes on.
  fs::remove(first + "/probe.so");
  EXPECT_EQ(&finder.load("probe"), &found);
  EXPECT_EQ(callsSinceLoad(found), 2);

  // A new search path looks again; the first module stays loaded.
  finder.setSearchPath({second});
  qz::Module& other = finder.load("probe");
  EXPECT_NE(&other, &found);
  EXPECT_EQ(other.path(), second + "/probe.so");
  EXPECT_EQ(callsSinceLoad(other), 1);
  EXPECT_EQ(callsSinceLoad(found), 3);
}

TEST_F(FinderTest, AFailedLookupIsNotRemembered) {
  const std::string folder = folderWith("late", {});
  qz::ModuleFinder finder({folder});
  EXPECT_THROW(finder.load("late"), qz::ModuleNotFound);
  fs::copy_file(qztest::testModulePath("probe64"), folder + "/late.so");
  EXPECT_EQ(callsSinceLoad(finder.load("late")), 1);
  // A file name reaches the same module through the cache.
  EXPECT_EQ(&finder.load(folder + "/late.so"), &finder.load("late"));
}

}  // namespace
