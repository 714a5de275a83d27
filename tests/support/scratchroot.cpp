// One scratch folder for each test process. Before the first test it is made
// in TMPDIR and becomes TMPDIR (and ::testing::TempDir()) for the tests and
// every program they start; after the last it is removed with all it holds,
// whether the tests passed or failed and whatever their child processes left
// when they crashed. A death test's child, started again from the program,
// makes its folder inside its parent's, which removes both.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void restore(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// The test program's own name, so a folder left by a killed run says whose
// it is.
std::string programName() {
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string("test") : program.filename().string();
}

// Removes the folder, making its subfolders writable first when a test
// left one read-only.
void removeAll(const fs::path& folder) {
  std::error_code error;
  fs::remove_all(folder, error);
  if (!error) return;
  for (auto it = fs::recursive_directory_iterator(
           folder, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_directory(error)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
  }
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, error);
  fs::remove_all(folder, error);
  if (error) {
    std::fprintf(stderr, "cannot remove the scratch folder '%s': %s\n", folder.c_str(),
                 error.message().c_str());
  }
}

class ScratchRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    tmpdir_ = variable("TMPDIR");
    testTmpdir_ = variable("TEST_TMPDIR");
    // TempDir() is TEST_TMPDIR, else TMPDIR, else /tmp, ending in a slash.
    std::string pattern = ::testing::TempDir() + "qztest-" + programName() + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror(("cannot make a scratch folder in " + ::testing::TempDir()).c_str());
      std::abort();
    }
    folder_ = pattern;
    setenv("TMPDIR", folder_.c_str(), 1);
    setenv("TEST_TMPDIR", folder_.c_str(), 1);
  }

  void TearDown() override {
    restore("TMPDIR", tmpdir_);
    restore("TEST_TMPDIR", testTmpdir_);
    removeAll(folder_);
  }

 private:
  fs::path folder_;
  std::optional<std::string> tmpdir_;
  std::optional<std::string> testTmpdir_;
};

// Registered when the program starts, before main() runs the tests; gtest
// owns the environment.
[[maybe_unused]] ::testing::Environment* const scratchRoot =
    ::testing::AddGlobalTestEnvironment(new ScratchRoot);

}  // namespace
