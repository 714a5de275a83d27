// Test support for tests that run qzrun on files: a fresh folder for each
// test, a whole file's bytes, a command's exit status and a text search.
#ifndef QZRUN_TESTS_SCRATCH_H
#define QZRUN_TESTS_SCRATCH_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qzruntest {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The exit status of a std::system command, or -1 when it did not exit.
inline int exitStatusOf(int raw) { return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

// A fixture whose folder_ is new and empty for each test and removed after.
// Its name holds the test's and the process id, so the same test run by
// several builds at once never shares a folder.
class ScratchTest : public ::testing::Test {
 protected:
  explicit ScratchTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = prefix_ + "_" + test->test_suite_name() + "_" + test->name() + "_" +
                       std::to_string(getpid());
    std::replace(name.begin(), name.end(), '/', '_');
    folder_ = std::filesystem::path(::testing::TempDir()) / name;
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;

 private:
  std::string prefix_;
};

}  // namespace qzruntest

#endif  // QZRUN_TESTS_SCRATCH_H
