// qzrun stopped while it writes: SIGINT, SIGTERM and SIGHUP leave no
// temporary file and the old output as it was; a temporary left by SIGKILL
// is cleared by the next run into that folder; map --skip-existing resumes.
// Real processes, real signals: each signal is sent the moment qzrun's
// temporary file appears (inotify), so it always lands during the write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files.h"
#include "npy.h"
#include "qzrun_fixture.h"
#include "values.h"

namespace {

using qzruntest::contains;
using qzruntest::QzrunTest;
using qzruntest::slurp;

namespace fs = std::filesystem;

// Elements of the large inputs: 64 MiB of doubles, so that writing the result
// takes far longer than the signal takes to arrive.
constexpr std::uint64_t largeElements = std::uint64_t{8} << 20;

struct Ended {
  int signal = 0;  // the signal that ended the process, or 0
  int status = -1;
  std::string out;
  std::string err;
};

class InterruptionTest : public QzrunTest {
 protected:
  // A .npy of largeElements zero doubles; sparse, so it costs no disk.
  void writeLarge(const std::string& name) {
    const std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': (" +
                             std::to_string(largeElements) + ",), }";
    std::string header = dict + std::string(64 - (10 + dict.size() + 1) % 64, ' ') + "\n";
    std::string bytes = std::string("\x93NUMPY\x01\x00", 8);
    bytes += static_cast<char>(header.size() & 0xff);
    bytes += static_cast<char>(header.size() >> 8);
    bytes += header;
    write(name, bytes);
    fs::resize_file(folder_ / name, bytes.size() + largeElements * 8);
  }

  // Starts qzrun in the test folder with the words (expanded as run() does),
  // with the signals given ignored, as nohup or a shell leaves them to what
  // it starts; an ignored signal stays so across exec.
  pid_t start(const std::vector<std::string>& words, const std::vector<int>& ignored = {}) {
    std::vector<std::string> all = {qzruntest::qzrunPath};
    for (const std::string& word : words) all.push_back(expand(word));
    std::vector<char*> argv;
    for (std::string& word : all) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string folder = folder_.string();
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(folder.c_str()) != 0) _exit(127);
      const int out = open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = open("/dev/null", O_RDONLY);
      if (out < 0 || err < 0 || in < 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      unsetenv("QZ_MODULE_PATH");
      unsetenv("QZ_NUM_THREADS");
      for (const int signal : ignored) std::signal(signal, SIG_IGN);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  Ended wait(pid_t pid) {
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    Ended ended;
    if (WIFSIGNALED(raw)) ended.signal = WTERMSIG(raw);
    if (WIFEXITED(raw)) ended.status = WEXITSTATUS(raw);
    ended.out = slurp(folder_ / "stdout");
    ended.err = slurp(folder_ / "stderr");
    return ended;
  }

  // The names in a folder that start with a dot: qzrun's temporaries.
  std::vector<std::string> hidden(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_ / folder)) {
      const std::string name = entry.path().filename().string();
      if (name.front() == '.') names.push_back(name);
    }
    return names;
  }
};

// Watches a folder for a new hidden file: a temporary of qzrun.
class Watch {
 public:
  explicit Watch(const fs::path& folder) : fd_(inotify_init1(IN_CLOEXEC)) {
    EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_CREATE), 0);
  }
  ~Watch() { close(fd_); }

  // Waits (at most a minute) until `count` hidden files have been created.
  bool awaitTemporaries(int count) {
    alignas(inotify_event) char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (seen_ < count && std::chrono::steady_clock::now() < deadline) {
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) return false;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && event->name[0] == '.') ++seen_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return seen_ >= count;
  }

 private:
  int fd_;
  int seen_ = 0;
};

struct SignalCase {
  const char* name;
  int signal;
};

class SignalTest : public InterruptionTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalTest, ACallStoppedWhileWritingLeavesNoTemporaryAndTheOldOutput) {
  writeLarge("large.npy");
  fs::create_directories(folder_ / "out");
  write("out/large.npy", "the old output");
  Watch watch(folder_ / "out");
  const pid_t pid = start({"{echo}", "large.npy", "-o", "out/large.npy"});
  ASSERT_TRUE(watch.awaitTemporaries(1));
  kill(pid, GetParam().signal);
  const Ended ended = wait(pid);
  EXPECT_EQ(ended.signal, GetParam().signal) << "ended by the signal, status " << ended.status;
  EXPECT_TRUE(contains(ended.err, std::string("qzrun: interrupted by ") + GetParam().name))
      << ended.err;
  EXPECT_EQ(hidden("out"), std::vector<std::string>{});
  EXPECT_EQ(slurp(folder_ / "out" / "large.npy"), "the old output");
}

INSTANTIATE_TEST_SUITE_P(Qzrun, SignalTest,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT},
                                           SignalCase{"SIGTERM", SIGTERM},
                                           SignalCase{"SIGHUP", SIGHUP}),
                         qzruntest::RowName());

// A signal that was ignored when qzrun started is left ignored: under nohup
// (SIGHUP), as a script's background job (SIGINT) or with SIGTERM ignored,
// the batch goes on through the signal and writes every output whole.
class IgnoredSignalTest : public SignalTest {};

TEST_P(IgnoredSignalTest, ABatchStartedWithTheSignalIgnoredFinishesEveryLine) {
  writeLarge("large.npy");
  fs::create_directories(folder_ / "out");
  write("jobs", expand("{echo} large.npy -o out/large.npy\n{echo} [1 2] -o out/small.npy\n"));
  Watch watch(folder_ / "out");
  const pid_t pid = start({"--batch", "jobs"}, {GetParam().signal});
  ASSERT_TRUE(watch.awaitTemporaries(1));
  kill(pid, GetParam().signal);
  const Ended ended = wait(pid);
  EXPECT_EQ(ended.signal, 0) << "ended by signal " << ended.signal;
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_FALSE(contains(ended.err, "interrupted")) << ended.err;
  EXPECT_EQ(fs::file_size(folder_ / "out" / "large.npy"), fs::file_size(folder_ / "large.npy"));
  EXPECT_TRUE(fs::exists(folder_ / "out" / "small.npy")) << "the line after the signal ran";
  EXPECT_EQ(hidden("out"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Qzrun, IgnoredSignalTest,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT},
                                           SignalCase{"SIGTERM", SIGTERM},
                                           SignalCase{"SIGHUP", SIGHUP}),
                         qzruntest::RowName());

TEST_F(InterruptionTest, AStoppedMapEndsItsWorkersAndSaysWhereItStopped) {
  fs::create_directories(folder_ / "in");
  fs::create_directories(folder_ / "out");
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
    writeLarge(std::string("in/") + name + ".npy");
  }
  Watch watch(folder_ / "out");
  const pid_t pid = start({"map", "-j", "2", "{echo}", "in/*.npy", "-o", "out/{name}"});
  ASSERT_TRUE(watch.awaitTemporaries(1));
  kill(pid, SIGTERM);
  const Ended ended = wait(pid);
  EXPECT_EQ(ended.signal, SIGTERM);
  EXPECT_EQ(hidden("out"), std::vector<std::string>{}) << "the workers removed theirs";
  // Each file is done, interrupted or not started; two were in hand.
  std::size_t ok = 0;
  std::size_t interrupted = 0;
  std::size_t notStarted = 0;
  const std::size_t at = ended.out.find("map: 6 files, ");
  ASSERT_NE(at, std::string::npos) << ended.out << ended.err;
  ASSERT_EQ(std::sscanf(ended.out.c_str() + at,
                        "map: 6 files, %zu ok, 0 failed (module errors 0, usage or file errors "
                        "0), %zu interrupted, %zu not started",
                        &ok, &interrupted, &notStarted),
            3)
      << ended.out;
  EXPECT_EQ(ok + interrupted + notStarted, 6u) << ended.out;
  EXPECT_GE(interrupted, 1u);
  EXPECT_GE(notStarted, 1u);
  std::size_t written = 0;
  for (const auto& entry : fs::directory_iterator(folder_ / "out")) {
    EXPECT_EQ(fs::file_size(entry.path()), fs::file_size(folder_ / "in" / "a.npy"))
        << "only whole results: " << entry.path();
    ++written;
  }
  EXPECT_EQ(written, ok);
  EXPECT_TRUE(contains(ended.err, "qzrun: interrupted by SIGTERM")) << ended.err;
}

TEST_F(InterruptionTest, ALaterRunClearsTemporariesThatSigkillLeft) {
  writeLarge("large.npy");
  fs::create_directories(folder_ / "out");
  Watch watch(folder_ / "out");
  const pid_t killed = start({"{echo}", "large.npy", "-o", "out/large.npy"});
  ASSERT_TRUE(watch.awaitTemporaries(1));
  kill(killed, SIGKILL);
  ASSERT_EQ(wait(killed).signal, SIGKILL);
  const std::vector<std::string> left = hidden("out");
  ASSERT_EQ(left.size(), 1u) << "SIGKILL cannot be caught";
  EXPECT_TRUE(contains(left.front(), qzrun::temporaryMark(killed))) << left.front();

  // Names like qzrun's that are not its stale temporaries stay: one of a
  // process that lives (this test), one of another machine, one with more
  // after the random letters, and one not hidden.
  const std::string alive = ".x.npy" + qzrun::temporaryMark(getpid()) + "Ab12Cd.npy";
  std::string otherHost = qzrun::temporaryMark(killed);
  otherHost.replace(
      otherHost.size() - 9, 8,
      otherHost.substr(otherHost.size() - 9, 8) == "00000000" ? "11111111" : "00000000");
  const std::vector<std::string> kept = {
      alive, ".x.npy" + otherHost + "Ab12Cd.npy",
      ".x.npy" + qzrun::temporaryMark(killed) + "Ab12Cd.npy.mine",
      "x.npy" + qzrun::temporaryMark(killed) + "Ab12Cd.npy"};
  for (const std::string& name : kept) write("out/" + name, "not qzrun's to remove");
  const std::string stale = ".y.tif" + qzrun::temporaryMark(killed) + "Zz9Zz9.tif";
  write("out/" + stale, "left by a crash");

  const qzruntest::Outcome later = run({"{echo}", "[1 2]", "-o", "out/small.npy"});
  ASSERT_EQ(later.status, 0) << later.err;
  EXPECT_FALSE(fs::exists(folder_ / "out" / left.front()));
  EXPECT_FALSE(fs::exists(folder_ / "out" / stale));
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(folder_ / "out" / name)) << name;
}

TEST_F(InterruptionTest, SkipExistingMakesOnlyWhatIsMissingOrOlderThanItsInput) {
  fs::create_directories(folder_ / "in");
  fs::create_directories(folder_ / "out");
  for (const char* name : {"a", "b", "c"}) {
    write(std::string("in/") + name + ".npy",
          qzruntest::npyFile("{'descr': '<f8', 'fortran_order': False, 'shape': (), }",
                             qzruntest::bytesOf<double>({0})));
  }
  // a is up to date, b older than its input, c missing.
  const std::string kept = qzruntest::npyFile(
      "{'descr': '<f8', 'fortran_order': False, 'shape': (), }", qzruntest::bytesOf<double>({42}));
  write("out/a.npy", kept);
  write("out/b.npy", "stale");
  const auto setTime = [&](const std::string& name, long seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (folder_ / name).c_str(), times, 0), 0) << name;
  };
  setTime("in/a.npy", 1000);
  setTime("out/a.npy", 2000);
  setTime("out/b.npy", 1000);
  setTime("in/b.npy", 2000);
  const qzruntest::Outcome outcome =
      run({"map", "--skip-existing", "{echo}", "in/*.npy", "-o", "out/{name}"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(slurp(folder_ / "out" / "a.npy"), kept);
  EXPECT_NE(slurp(folder_ / "out" / "b.npy"), "stale");
  EXPECT_TRUE(fs::exists(folder_ / "out" / "c.npy"));
  EXPECT_TRUE(contains(outcome.out,
                       "map: 3 files, 2 ok, 0 failed (module errors 0, usage or "
                       "file errors 0), 1 skipped"))
      << outcome.out;
  EXPECT_FALSE(contains(outcome.out, "in/a.npy")) << outcome.out;
  // Run again: everything is up to date.
  EXPECT_TRUE(
      contains(run({"map", "--skip-existing", "{echo}", "in/*.npy", "-o", "out/{name}"}).out,
               "map: 3 files, 0 ok, 0 failed (module errors 0, usage or file errors 0), "
               "3 skipped"));
  EXPECT_EQ(run({"map", "--skip-existing", "{echo}", "in/*.npy"}).status, 2) << "needs -o";
  // An empty output, newer all the same (a power cut under --sync end can
  // leave one), is made again.
  write("out/a.npy", "");
  setTime("out/a.npy", 3000);
  EXPECT_TRUE(
      contains(run({"map", "--skip-existing", "{echo}", "in/*.npy", "-o", "out/{name}"}).out,
               "map: 3 files, 1 ok, 0 failed (module errors 0, usage or file errors 0), "
               "2 skipped"));
  EXPECT_NE(slurp(folder_ / "out" / "a.npy"), "");
}

// A page input is skipped by its file's time, not by the time of a file
// named "one.tif[0]", which is never there.
#if QZRUN_IMAGES
TEST_F(InterruptionTest, SkipExistingJudgesAPageByItsFile) {
  fs::create_directories(folder_ / "in");
  fs::create_directories(folder_ / "out");
  ASSERT_EQ(run({"{echo}", "uint8:[1 2; 3 4]", "-o", "in/one.tif"}).status, 0);
  write("list", "in/one.tif[0]\n");
  const std::string kept = qzruntest::npyFile(
      "{'descr': '<f8', 'fortran_order': False, 'shape': (), }", qzruntest::bytesOf<double>({42}));
  write("out/one_0.npy", kept);
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  const timespec young[2] = {{2000, 0}, {2000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (folder_ / "in/one.tif").c_str(), old, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, (folder_ / "out/one_0.npy").c_str(), young, 0), 0);
  const qzruntest::Outcome outcome =
      run({"map", "--skip-existing", "{echo}", "@list", "-o", "out/{stem}_{page}.npy"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(contains(outcome.out, "1 skipped")) << outcome.out;
  EXPECT_EQ(slurp(folder_ / "out" / "one_0.npy"), kept);
}
#endif

// An output cut short (a power cut under --sync end or never may leave
// one), newer than its input all the same, is made again; the whole one
// beside it is skipped. Each format knows its whole size from its header.
struct CutCase {
  const char* name;
  const char* extension;
  bool image;
};

class SkipExistingCut : public InterruptionTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(SkipExistingCut, MakesAnOutputCutShortAgain) {
  const CutCase& c = GetParam();
  fs::create_directories(folder_ / "in");
  fs::create_directories(folder_ / "out");
  for (const char* name : {"cut", "whole"}) {
    write(std::string("in/") + name + ".npy",
          qzruntest::npyFile("{'descr': '<u2', 'fortran_order': False, 'shape': (64, 64), }",
                             std::string(64 * 64 * 2, '\x07')));
  }
  const std::string extension = c.extension;
  ASSERT_EQ(run({"map", "{echo}", "in/*.npy", "-o", "out/{stem}" + extension}).status, 0);
  const fs::path cut = folder_ / "out" / ("cut" + extension);
  const fs::path whole = folder_ / "out" / ("whole" + extension);
  const std::string wholeBytes = slurp(whole);
  for (const std::uintmax_t size :
       {std::uintmax_t{0}, fs::file_size(cut) / 2, fs::file_size(cut) - 1}) {
    fs::resize_file(cut, size);
    // Newer than any input made now, and within a 32-bit time_t (the x86
    // build's), which ends in 2038.
    const timespec later[2] = {{2100000000, 0}, {2100000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, cut.c_str(), later, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, whole.c_str(), later, 0), 0);
    const qzruntest::Outcome outcome =
        run({"map", "--skip-existing", "{echo}", "in/*.npy", "-o", "out/{stem}" + extension});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(contains(outcome.out,
                         "map: 2 files, 1 ok, 0 failed (module errors 0, usage or "
                         "file errors 0), 1 skipped"))
        << size << " bytes: " << outcome.out;
    EXPECT_EQ(slurp(cut), wholeBytes) << size << " bytes";
  }
}

// The formats this build writes: images only in a build with them.
std::vector<CutCase> cutCases() {
  std::vector<CutCase> rows = {{"Npy", ".npy", false}};
  if (QZRUN_IMAGES) rows.insert(rows.end(), {{"Png", ".png", true}, {"Tiff", ".tif", true}});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Formats, SkipExistingCut, ::testing::ValuesIn(cutCases()),
                         qzruntest::RowName());

// Up to date means strictly newer, to the nanosecond: an output as old as
// its input may have been made from an earlier version written in the same
// tick, so only the rows whose output is newer are skipped. Each row's input
// and output get their times through utimensat.
struct MtimeCase {
  const char* name;
  timespec input;
  timespec output;
  bool skipped;
};

class SkipExistingTimes : public InterruptionTest,
                          public ::testing::WithParamInterface<MtimeCase> {};

const MtimeCase mtimeCases[] = {
    {"equal", {1000, 500000000}, {1000, 500000000}, false},
    {"olderByANanosecond", {1000, 500000000}, {1000, 499999999}, false},
    {"newerByANanosecond", {1000, 500000000}, {1000, 500000001}, true},
    {"olderByANanosecondAcrossASecond", {1000, 0}, {999, 999999999}, false},
    {"newerByANanosecondAcrossASecond", {999, 999999999}, {1000, 0}, true},
    {"newerBySecondsWithFewerNanoseconds", {1000, 900000000}, {1002, 100000000}, true},
    {"olderBySecondsWithMoreNanoseconds", {1002, 100000000}, {1000, 900000000}, false},
};

TEST_P(SkipExistingTimes, SkipsOnlyAnOutputNewerThanItsInput) {
  const MtimeCase& row = GetParam();
  fs::create_directories(folder_ / "in");
  fs::create_directories(folder_ / "out");
  write("in/a.npy", qzruntest::npyFile("{'descr': '<f8', 'fortran_order': False, 'shape': (), }",
                                       qzruntest::bytesOf<double>({0})));
  // A whole output, which only its time can make stale.
  const std::string madeBefore = qzruntest::npyFile(
      "{'descr': '<f8', 'fortran_order': False, 'shape': (), }", qzruntest::bytesOf<double>({7}));
  write("out/a.npy", madeBefore);
  const auto setTime = [&](const std::string& name, const timespec& time) {
    const timespec times[2] = {time, time};
    ASSERT_EQ(utimensat(AT_FDCWD, (folder_ / name).c_str(), times, 0), 0) << name;
    struct stat status {};
    ASSERT_EQ(stat((folder_ / name).c_str(), &status), 0);
    if (status.st_mtim.tv_nsec != time.tv_nsec) {
      GTEST_SKIP() << "the scratch folder's file system keeps no nanoseconds";
    }
  };
  setTime("in/a.npy", row.input);
  if (IsSkipped()) return;
  setTime("out/a.npy", row.output);
  if (IsSkipped()) return;
  const qzruntest::Outcome outcome =
      run({"map", "--skip-existing", "{echo}", "in/*.npy", "-o", "out/{name}"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(slurp(folder_ / "out" / "a.npy") == madeBefore, row.skipped);
  EXPECT_TRUE(contains(outcome.out, row.skipped ? "0 ok, 0 failed" : "1 ok, 0 failed"))
      << outcome.out;
  EXPECT_EQ(contains(outcome.out, "1 skipped"), row.skipped) << outcome.out;
}

INSTANTIATE_TEST_SUITE_P(Qzrun, SkipExistingTimes, ::testing::ValuesIn(mtimeCases),
                         qzruntest::RowName());

}  // namespace
