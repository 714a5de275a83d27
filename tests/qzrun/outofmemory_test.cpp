// A qzrun batch whose calls run out of memory, for real, under an address
// space limit: reading a file too large for it fails that line as a file
// error, a module call whose result cannot be made fails that line as the
// module's, and every following line still runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sanitizer.h"

namespace {

namespace fs = std::filesystem;

using qztest::underAddressSanitizer;

constexpr rlim_t addressSpace = rlim_t{512} << 20;

// A .npy file of a 24576 x 16384 uint16 array (768 MiB), sparse on disk.
void writeSparseNpy(const fs::path& path) {
  std::string header = "{'descr': '<u2', 'fortran_order': True, 'shape': (24576, 16384), }";
  const std::size_t preamble = 10;
  header.append(64 - (preamble + header.size() + 1) % 64, ' ');
  header += '\n';
  std::string file = "\x93NUMPY";
  file += '\x01';
  file += '\x00';
  file += static_cast<char>(header.size() & 0xFF);
  file += static_cast<char>(header.size() >> 8);
  file += header;
  std::ofstream(path, std::ios::binary) << file;
  fs::resize_file(path, file.size() + std::uintmax_t{24576} * 16384 * 2);
}

struct LimitedRun {
  int status = -1;
  std::vector<nlohmann::json> lines;
};

// qzrun --json --batch in folder, with its address space limited.
LimitedRun runLimited(const fs::path& folder, const fs::path& batch) {
  const fs::path out = folder / "out.jsonl";
  const pid_t child = fork();
  if (child == 0) {
    const rlimit limit{addressSpace, addressSpace};
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (setrlimit(RLIMIT_AS, &limit) != 0 || fd < 0 || dup2(fd, 1) < 0 ||
        chdir(folder.c_str()) != 0) {
      _exit(127);
    }
    execl(QZRUN_EXECUTABLE, QZRUN_EXECUTABLE, "--json", "--batch", batch.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int raw = 0;
  waitpid(child, &raw, 0);
  LimitedRun run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::ifstream lines(out);
  for (std::string line; std::getline(lines, line);)
    run.lines.push_back(nlohmann::json::parse(line));
  return run;
}

TEST(BatchOutOfMemory, EachCallThatRunsOutIsReportedAndTheBatchGoesOn) {
  if (underAddressSanitizer) {
    GTEST_SKIP() << "the sanitizer's shadow memory cannot live under an address space limit";
  }
  const fs::path folder =
      fs::path(::testing::TempDir()) / ("qzrun_outofmemory_" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  writeSparseNpy(folder / "huge.npy");
  const std::string probe = QZRUN_PROBE_MODULE;
  // The probe's operation 12 makes a zero-filled array: here 768 MiB of doubles.
  std::ofstream(folder / "jobs.qzb") << "lutquot huge.npy 2\n"
                                     << probe << " 12 6 [98304 1024]\n"
                                     << "lutquot uint16:[1 2 3] 2\n";

  const LimitedRun run = runLimited(folder, folder / "jobs.qzb");
  EXPECT_EQ(run.status, 2);
  ASSERT_EQ(run.lines.size(), 3u);

  EXPECT_EQ(run.lines[0]["line"], 1);
  EXPECT_EQ(run.lines[0]["ok"], false);
  EXPECT_EQ(run.lines[0]["status"], 2);
  EXPECT_NE(run.lines[0]["usage_error"].get<std::string>().find("memory"), std::string::npos)
      << run.lines[0];

  EXPECT_EQ(run.lines[1]["line"], 2);
  EXPECT_EQ(run.lines[1]["ok"], false);
  EXPECT_EQ(run.lines[1]["status"], 1);
  EXPECT_EQ(run.lines[1]["identifier"], "qz:outOfMemory");
  EXPECT_EQ(run.lines[1]["message"], "Out of memory.");

  EXPECT_EQ(run.lines[2]["line"], 3);
  EXPECT_EQ(run.lines[2]["ok"], true);
  EXPECT_EQ(run.lines[2]["status"], 0);
  EXPECT_EQ(run.lines[2]["dims"], (std::vector<int>{1, 3}));
  fs::remove_all(folder);
}

}  // namespace
