// Outputs that lose nothing: a result is written whole or not at all,
// through symbolic links to the file they name, never over a device, a pipe
// or a folder; extensions from the last path component.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "arguments.h"
#include "file_error.h"
#include "files.h"
#include "scratch.h"
#include "values.h"

namespace {

namespace fs = std::filesystem;
using qzruntest::operator<<;

struct Extension {
  const char* name;
  const char* path;
  const char* extension;
};

class QzrunExtensionTest : public ::testing::TestWithParam<Extension> {};

TEST_P(QzrunExtensionTest, LooksAtTheLastComponentOnly) {
  EXPECT_EQ(qzrun::extensionOf(GetParam().path), GetParam().extension);
}

INSTANTIATE_TEST_SUITE_P(Qzrun, QzrunExtensionTest,
                         ::testing::Values(Extension{"Plain", "a.npy", ".npy"},
                                           Extension{"UpperCase", "dir/A.TIFF", ".tiff"},
                                           Extension{"LastDotWins", "x.tar.png", ".png"},
                                           Extension{"DotInAFolderOnly", "run.tif/x", ""},
                                           Extension{"TrailingSlash", "out.npy/", ""},
                                           Extension{"NoDot", "/tmp/result", ""},
                                           Extension{"NameIsTheExtension", "dir/.npy", ".npy"}),
                         qzruntest::RowName());

using qzruntest::slurp;

class QzrunOutputTest : public qzruntest::ScratchTest {
 protected:
  QzrunOutputTest() : ScratchTest("qzrun_output") {}

  std::string path(const std::string& name) const { return (folder_ / name).string(); }
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
  }
  // The names in the test folder, so a left-over temporary file shows.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  // The message of the UsageError that work throws, or "" without one.
  template <typename Work>
  static std::string refusalOf(Work work) {
    try {
      work();
    } catch (const qzrun::UsageError& error) {
      return error.what();
    }
    return "";
  }
};

// The writer gets a file beside the target, named with the same extension;
// the target appears only once the writer is done, with the usual
// permissions.
TEST_F(QzrunOutputTest, WritesANewFileWhole) {
  std::string given;
  qzrun::writeWhole(path("out.npy"), [&](const std::string& file) {
    given = file;
    EXPECT_FALSE(fs::exists(path("out.npy"))) << "the target appeared before it was complete";
    std::ofstream(file, std::ios::binary) << "result";
  });
  EXPECT_EQ(fs::path(given).parent_path(), folder_);
  EXPECT_EQ(qzrun::extensionOf(given), ".npy");
  EXPECT_EQ(slurp(path("out.npy")), "result");
  EXPECT_EQ(names(), std::vector<std::string>{"out.npy"});
  const mode_t mask = umask(0);
  umask(mask);
  struct stat status {};
  ASSERT_EQ(stat(path("out.npy").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}

// Replacing keeps the permissions, and the owner where we may set it: root
// replacing a user's file does not make it root's.
TEST_F(QzrunOutputTest, ReplacesAFileKeepingItsPermissionsAndOwner) {
  put("out.npy", "old");
  ASSERT_EQ(chmod(path("out.npy").c_str(), 0640), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(path("out.npy").c_str(), 4321, 4321), 0);
  }
  qzrun::writeWhole(path("out.npy"), [](const std::string& file) {
    std::ofstream(file, std::ios::binary) << "new";
  });
  EXPECT_EQ(slurp(path("out.npy")), "new");
  struct stat status {};
  ASSERT_EQ(stat(path("out.npy").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  if (root) {
    EXPECT_EQ(status.st_uid, 4321u);
    EXPECT_EQ(status.st_gid, 4321u);
  }
}

// A writer that fails half-way leaves nothing behind: the old file stays as
// it was, no temporary file remains, and the message names the target.
TEST_F(QzrunOutputTest, AFailedWriteLeavesTheOldFileAndNoTrace) {
  put("out.npy", "precious");
  const std::string message = refusalOf([&] {
    qzrun::writeWhole(path("out.npy"), [](const std::string& file) {
      std::ofstream(file, std::ios::binary) << "half a res";
      qzrun::writeError(file, "No space left on device");
    });
  });
  EXPECT_EQ(message, "file '" + path("out.npy") + "': cannot write: No space left on device");
  EXPECT_EQ(slurp(path("out.npy")), "precious");
  EXPECT_EQ(names(), std::vector<std::string>{"out.npy"});
  // Any exception, not only qzrun's own.
  EXPECT_THROW(qzrun::writeWhole(path("out.npy"),
                                 [](const std::string& file) {
                                   std::ofstream(file) << "x";
                                   throw std::bad_alloc();
                                 }),
               std::bad_alloc);
  EXPECT_EQ(names(), std::vector<std::string>{"out.npy"});
}

// A link stays a link: the file it leads to (through a chain, relative or
// dangling) gets the result.
TEST_F(QzrunOutputTest, WritesThroughSymbolicLinks) {
  fs::create_directory(folder_ / "real");
  put("real/a.npy", "old");
  fs::create_symlink("real/a.npy", folder_ / "link.npy");
  fs::create_symlink("link.npy", folder_ / "chain.npy");
  fs::create_symlink(folder_ / "real" / "new.npy", folder_ / "dangling.npy");
  for (const char* name : {"link.npy", "chain.npy"}) {
    qzrun::writeWhole(path(name),
                      [&](const std::string& file) { std::ofstream(file) << "via " << name; });
    EXPECT_TRUE(fs::is_symlink(folder_ / name));
    EXPECT_EQ(slurp(path("real/a.npy")), std::string("via ") + name);
  }
  qzrun::writeWhole(path("dangling.npy"),
                    [](const std::string& file) { std::ofstream(file) << 1; });
  EXPECT_TRUE(fs::is_symlink(folder_ / "dangling.npy"));
  EXPECT_EQ(slurp(path("real/new.npy")), "1");
  EXPECT_EQ(names(), (std::vector<std::string>{"chain.npy", "dangling.npy", "link.npy", "real"}));
}

// What cannot take a result is refused before anything is written, saying
// why; none of it is touched.
TEST_F(QzrunOutputTest, RefusesTargetsThatCannotTakeAResult) {
  fs::create_directory(folder_ / "folder.npy");
  ASSERT_EQ(mkfifo(path("pipe.npy").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", folder_ / "null.npy");
  fs::create_symlink("loop.npy", folder_ / "loop.npy");
  put("file", "");
  const std::pair<std::string, std::string> rows[] = {
      {"folder.npy", "it is a folder; results are written to regular files only"},
      {"pipe.npy", "it is a pipe"},
      {"null.npy", "it is a character device"},
      {"loop.npy", "too many levels of symbolic links"},
      {"missing/out.npy", "the folder '" + path("missing") + "' does not exist"},
      {"file/out.npy", "Not a directory"},
  };
  for (const auto& [name, why] : rows) {
    bool written = false;
    const std::string message = refusalOf([&, name = name] {
      qzrun::writeWhole(path(name), [&](const std::string&) { written = true; });
    });
    EXPECT_EQ(message.rfind("file '" + path(name) + "': cannot write: ", 0), 0u) << message;
    EXPECT_NE(message.find(why), std::string::npos) << message;
    EXPECT_FALSE(written) << name;
  }
  EXPECT_TRUE(fs::is_fifo(folder_ / "pipe.npy"));
  EXPECT_EQ(names(),
            (std::vector<std::string>{"file", "folder.npy", "loop.npy", "null.npy", "pipe.npy"}));
}

// A file or folder its owner made read-only is respected (root is not
// stopped by permissions, so this cannot be checked as root).
// A temporary made by a qzrun in another PID namespace (another container
// sharing the folder and the host name) is never swept, whatever its
// process id says here; one of this namespace whose process is gone is.
TEST_F(QzrunOutputTest, LeavesTheTemporariesOfOtherPidNamespaces) {
  if (geteuid() != 0) GTEST_SKIP() << "a PID namespace of its own needs root";
  // Beyond any pid_max: no such process in any namespace.
  constexpr long gone = 999999999;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's children live in a new PID namespace; one of them names
    // a temporary as a qzrun there would.
    if (unshare(CLONE_NEWPID) != 0) _exit(2);
    const pid_t inside = fork();
    if (inside == 0) {
      const std::string name = ".out.npy" + qzrun::temporaryMark(gone) + "bbbbbb.npy";
      std::ofstream((folder_ / name).string()) << "theirs";
      _exit(0);
    }
    int status = 0;
    waitpid(inside, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "no new PID namespace here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const fs::path ours = folder_ / (".out.npy" + qzrun::temporaryMark(gone) + "aaaaaa.npy");
  std::ofstream(ours.string()) << "ours";
  ASSERT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 2);
  qzrun::writeWhole((folder_ / "out.npy").string(),
                    [](const std::string& file) { std::ofstream(file) << "new"; });
  EXPECT_FALSE(fs::exists(ours)) << "a stale temporary of this namespace stays";
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder_)) left.push_back(slurp(entry.path()));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"new", "theirs"}));
}

TEST_F(QzrunOutputTest, RespectsReadOnlyFilesAndFolders) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  put("locked.npy", "precious");
  ASSERT_EQ(chmod(path("locked.npy").c_str(), 0444), 0);
  EXPECT_NE(
      refusalOf([&] { qzrun::checkOutputPath(path("locked.npy")); }).find("Permission denied"),
      std::string::npos);
  fs::create_directory(folder_ / "shut");
  ASSERT_EQ(chmod(path("shut").c_str(), 0555), 0);
  EXPECT_NE(refusalOf([&] { qzrun::checkOutputPath(path("shut/out.npy")); }).find("not writable"),
            std::string::npos);
  chmod(path("shut").c_str(), 0755);
  EXPECT_EQ(slurp(path("locked.npy")), "precious");
}

}  // namespace
