// The qzrun program run as a user runs it: each test in a fresh folder
// holding a copy of the echo module in good/, a file named like a module
// that is none in bad/, and a bad .npy; qzrun started there with the words
// given, its exit status, standard output and standard error kept.
#ifndef QZRUN_TESTS_QZRUN_FIXTURE_H
#define QZRUN_TESTS_QZRUN_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "scratch.h"

namespace qzruntest {

inline const std::string qzrunPath = QZRUN_EXECUTABLE;
inline const std::string echoPath = QZRUN_ECHO_MODULE;

struct Outcome {
  int status = -1;  // -1: did not exit normally
  std::string out;
  std::string err;
};

inline std::string shellQuoted(const std::string& word) {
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

class QzrunTest : public qzruntest::ScratchTest {
 protected:
  QzrunTest() : ScratchTest("qzrun") {}

  void SetUp() override {
    ScratchTest::SetUp();
    std::filesystem::create_directories(folder_ / "good");
    std::filesystem::create_directories(folder_ / "bad");
    std::filesystem::copy_file(echoPath, folder_ / "good" / "qzecho.so");
    write("bad/qzecho.so", "not a shared library");
    write("bad.npy", "garbage");
  }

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
              const std::string& modulePath = "", const std::string& program = qzrunPath,
              const std::string& standardOutput = "stdout") {
    write("stdin", input);
    std::string command =
        "cd " + shellQuoted(folder_.string()) + " && env -u QZ_MODULE_PATH -u QZ_NUM_THREADS ";
    if (!modulePath.empty()) command += "QZ_MODULE_PATH=" + shellQuoted(expand(modulePath)) + " ";
    command += shellQuoted(program);
    for (const std::string& word : words) command += " " + shellQuoted(expand(word));
    command += " <stdin >" + standardOutput + " 2>stderr";
    Outcome outcome;
    outcome.status = exitStatusOf(std::system(command.c_str()));
    outcome.out = slurp(folder_ / "stdout");
    outcome.err = slurp(folder_ / "stderr");
    return outcome;
  }
};

}  // namespace qzruntest

#endif  // QZRUN_TESTS_QZRUN_FIXTURE_H
