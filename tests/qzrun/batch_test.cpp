// qzrun run as a user runs it: batches in which a module stays loaded, and
// their lines.
#include <gtest/gtest.h>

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

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "npy.h"
#include "qzrun_fixture.h"
#include "sanitizer.h"
#include "values.h"

namespace {

using qzruntest::contains;
using qzruntest::echoPath;
using qzruntest::Outcome;
using qzruntest::QzrunTest;
using qzruntest::slurp;

namespace fs = std::filesystem;
using nlohmann::json;
using qzruntest::operator<<;
using qzruntest::sameValues;
using qzruntest::valuesOf;

// Each test hands the qzrun program a batch, from a file or standard input, and checks the exit
// status, the printed lines and the files left behind. Results and errors carry the number of the
// batch line they came from, counting comments and blank lines too, so the expected texts depend
// on the exact layout of each batch. A bad line is reported and the lines after it still run. The
// fixture's folder holds the batch, its inputs and its outputs; the memory test starts the process
// itself because it needs the child's resource usage.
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
  EXPECT_EQ(outcome.out, "jobs:3: double 1x1: 1\njobs:5: double 1x1: 2\njobs:9: double 1x1: 5\n");
  EXPECT_EQ(outcome.err,
            "jobs:6: error: qzecho: Echo failed:\n\"as asked\" [qzecho:failed]\n"
            "qzrun: jobs:7: argument 1: literal '[1 2' is missing its closing ']'\n");
  const qz::ArrayPtr written = qzrun::readNpy((folder_ / "out.npy").string());
  // Elements are listed column by column, so [1 2; 3 4] reads 1, 3, 2, 4.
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
  // This has to be an ASSERT, since the checks below index three records.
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

// ---- batch lines ----

TEST_F(QzrunTest, BatchPathsResolveAgainstTheBatchFolder) {
  // Run from the test folder; the batch, its module copy, its input and its
  // output live in sub/, named relative to it. Quoted names keep blanks.
  fs::create_directories(folder_ / "sub" / "my mods");
  // The copy exists only under sub/, so a module path resolved against the current folder would
  // not be found.
  fs::copy_file(echoPath, folder_ / "sub" / "my mods" / "qzecho.so");
  write("sub/in put.npy",
        qzruntest::npyFile("{'descr': '<i2', 'fortran_order': False, 'shape': (2,), }",
                           qzruntest::bytesOf<std::int16_t>({4, -5})));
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
  // Standard input has no folder of its own, so in.npy is looked up in the folder qzrun runs in,
  // and <stdin> stands where a file name would in the line prefix.
  const Outcome outcome = run({"--batch", "-"}, expand("{echo} in.npy\n"));
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "<stdin>:1: uint8 1x1: 9\n");
}

TEST_F(QzrunTest, BatchSkipsAByteOrderMarkBeforeTheFirstLine) {
  // The hex escape \xBF ends at the brace because a brace is not a hex digit; a letter from a to f
  // there would be swallowed into the escape.
  write("jobs", expand("\xEF\xBB\xBF{echo} 1\n\xEF\xBB\xBF{echo} 2\n"));
  const Outcome outcome = run({"--batch", "jobs"});
  EXPECT_EQ(outcome.out, "jobs:1: double 1x1: 1\n");
  // Only before line 1: later, the same bytes are part of the module name.
  EXPECT_TRUE(contains(outcome.err, "jobs:2: ")) << outcome.err;
}

TEST_F(QzrunTest, BatchOfAMillionLinesRunsInLittleMemory) {
  if (qztest::underAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory";
  // A million lines, one call in a thousand: what memory a batch takes
  // must not grow with its lines.
  {
    // The inner block closes the stream, so the whole batch is on disk before the child opens it.
    std::ofstream jobs(folder_ / "jobs");
    const std::string call = expand("{echo} 1\n");
    for (int i = 0; i < 1000000; ++i) {
      if (i % 1000 == 0) {
        jobs << call;
      } else {
        // Each comment is about 70 bytes, so keeping them all would take about 70 MB, well over
        // the 30 MiB limit below.
        jobs << "# a comment long enough to cost memory if lines were kept, line " << i << "\n";
      }
    }
  }
  // The child is started by hand so that wait4 reports the peak memory of this one process.
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open((folder_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit leaves without running the test program's exit handlers or flushing its copied
    // buffers; 127 makes a failed setup fail the status check below.
    if (out < 0 || dup2(out, 1) < 0) _exit(127);
    execl(qzruntest::qzrunPath.c_str(), "qzrun", "--batch", (folder_ / "jobs").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int raw = 0;
  rusage usage{};
  ASSERT_EQ(wait4(pid, &raw, 0, &usage), pid);
  ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
  const std::string out = slurp(folder_ / "stdout");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1000);
  EXPECT_TRUE(contains(out, "jobs:999001: double 1x1: 1\n"));
  // ru_maxrss is in KiB.
  EXPECT_LT(usage.ru_maxrss, 30 * 1024) << "peak resident memory in KiB";
}

// A line of 200 MiB (zeros, sparse on disk) between two calls: refused
// with its number, without holding it, and the next line runs; read from a
// file (counted first) and from standard input.
TEST_F(QzrunTest, BatchRefusesALineLongerThanItsLimitInBoundedMemory) {
  const fs::path jobs = folder_ / "jobs";
  write("jobs", expand("{echo} 1\n"));
  fs::resize_file(jobs, fs::file_size(jobs) + (std::uintmax_t{200} << 20));
  std::ofstream(jobs, std::ios::binary | std::ios::app) << expand("\n{echo} 3\n");
  for (const bool standardInput : {false, true}) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = open((folder_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open((folder_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = open(jobs.c_str(), O_RDONLY);
      if (out < 0 || err < 0 || in < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || dup2(in, 0) < 0) {
        _exit(127);
      }
      execl(qzruntest::qzrunPath.c_str(), "qzrun", "--batch", standardInput ? "-" : jobs.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int raw = 0;
    rusage usage{};
    ASSERT_EQ(wait4(pid, &raw, 0, &usage), pid);
    SCOPED_TRACE(standardInput ? "standard input" : "a file");
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 2);
    const std::string where = standardInput ? "<stdin>" : jobs.string();
    EXPECT_EQ(slurp(folder_ / "stdout"),
              where + ":1: double 1x1: 1\n" + where + ":3: double 1x1: 3\n");
    const std::string err = slurp(folder_ / "stderr");
    EXPECT_TRUE(contains(err, where + ":2: the line is longer than 64 MiB")) << err;
    // ru_maxrss is in KiB: the 64 MiB the line may take, never its 200.
    if (!qztest::underAddressSanitizer) {
      EXPECT_LT(usage.ru_maxrss, 90 * 1024) << "peak resident memory in KiB";
    }
  }
}

TEST_F(QzrunTest, BatchRefusesBadLinesByNumberAndGoesOn) {
  const char withNul[] = "{echo} se\0cret.npy -o x\0.npy\n";
  // The explicit length keeps the embedded NULs, which a plain C string conversion would cut at;
  // the minus one drops only the literal's own terminator.
  write("jobs", expand(std::string(withNul, sizeof withNul - 1) + "{echo} 'unclosed\n"
                                                                  "{echo} 3\n"));
  const Outcome outcome = run({"--batch", "jobs"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "jobs:3: double 1x1: 3\n");
  EXPECT_TRUE(contains(outcome.err, "qzrun: jobs:1: the line holds a NUL byte")) << outcome.err;
  EXPECT_TRUE(contains(outcome.err, "qzrun: jobs:2: a ' is not closed")) << outcome.err;
  // x and se are what the two names would become if they were cut at the NUL.
  EXPECT_FALSE(fs::exists(folder_ / "x"));
  EXPECT_FALSE(fs::exists(folder_ / "se"));

  const Outcome asJson = run({"--json", "--batch", "jobs"});
  std::istringstream lines(asJson.out);
  std::string first;
  std::getline(lines, first);
  // In JSON form the refused line is a record too, in its place among the results, with the usage
  // status 2.
  EXPECT_EQ(json::parse(first)["line"], 1);
  EXPECT_EQ(json::parse(first)["status"], 2);
}

}  // namespace
