// The module cache of the embedding API: one Module per file however the path
// names it, its state kept between loads, and nothing remembered of a failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "moduletest.h"

namespace {

namespace fs = std::filesystem;

constexpr double callCounter = 10;  // the probe's operation: calls since load

double callsSinceLoad(qz::Module& module) {
  const qz::CallResult outcome = qztest::callModule(module, {qztest::scalar(callCounter).get()});
  EXPECT_TRUE(qztest::succeeded(outcome));
  return outcome.result ? qzGetScalar(outcome.result.get()) : -1;
}

// A folder of the test's own, made afresh, with a link to the probe in it.
fs::path scratchFolder(const std::string& name) {
  const fs::path folder = fs::path(::testing::TempDir()) / (name + "_" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

TEST(ModuleCache, EveryNameOfOneFileGivesTheSameModule) {
  const fs::path probe = qztest::testModulePath("probe64");
  const fs::path folder = scratchFolder("module-cache-names");
  fs::create_symlink(probe, folder / "link.so");
  const fs::path relative = fs::relative(probe);

  qz::ModuleCache cache;
  qz::Module& first = cache.load(probe.string());
  EXPECT_EQ(callsSinceLoad(first), 1);
  const std::vector<std::string> names = {
      probe.string(),
      (probe.parent_path() / "." / probe.filename()).string(),
      (probe.parent_path() / ".." / probe.parent_path().filename() / probe.filename()).string(),
      (folder / "link.so").string(),
      relative.string(),
  };
  for (const std::string& name : names) {
    qz::Module& again = cache.load(name);
    EXPECT_EQ(&again, &first) << name;
  }
  // One load: the count goes on from the first call.
  EXPECT_EQ(callsSinceLoad(first), 2);
}

TEST(ModuleCache, TwoFilesAreTwoModules) {
  qz::ModuleCache cache;
  qz::Module& wide = cache.load(qztest::testModulePath("probe64"));
  qz::Module& narrow = cache.load(qztest::testModulePath("probe32"));
  EXPECT_NE(&wide, &narrow);
  EXPECT_EQ(narrow.path(), qztest::testModulePath("probe32"));
}

TEST(ModuleCache, AFailedLoadIsNotRemembered) {
  const fs::path folder = scratchFolder("module-cache-failure");
  const std::string path = (folder / "late.so").string();
  qz::ModuleCache cache;
  EXPECT_THROW(cache.load(path), qz::LoadError);
  // The file appears: the next load reads it rather than a remembered failure.
  fs::copy_file(qztest::testModulePath("probe64"), path);
  qz::Module& module = cache.load(path);
  EXPECT_EQ(callsSinceLoad(module), 1);
}

}  // namespace
