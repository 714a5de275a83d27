// The order in which a result is put in place under each sync policy, seen
// through the seam of the system calls that do it: under each, the data is
// synced before the rename and the folder after it; under end, one sync of
// the file system when the outputs are finished; under never, none. A sync
// that fails leaves the old file.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "file_error.h"
#include "files.h"
#include "scratch.h"
#include "values.h"

namespace {

namespace fs = std::filesystem;
using qzruntest::slurp;
using qzruntest::operator<<;

// Records each call as a word with the file it names, and what the target
// held at that moment, then makes the real call (or fails as told).
class RecordingCalls : public qzrun::PlacingCalls {
 public:
  RecordingCalls(fs::path folder, fs::path target)
      : folder_(std::move(folder)), target_(std::move(target)) {}

  int syncFile(const std::string& path) override {
    note("sync file " + nameOf(path) + " holding '" + slurp(path) + "'");
    return failSync ? EIO : PlacingCalls::syncFile(path);
  }
  int renameFile(const std::string& from, const std::string& to) override {
    note("rename " + nameOf(from) + " to " + nameOf(to));
    return PlacingCalls::renameFile(from, to);
  }
  int syncFolder(const std::string& folder) override {
    note("sync folder " + nameOf(folder));
    return PlacingCalls::syncFolder(folder);
  }
  int syncFileSystem(const std::string& folder) override {
    note("sync file system of " + nameOf(folder));
    return failSync ? EIO : PlacingCalls::syncFileSystem(folder);
  }

  void note(const std::string& what) {
    calls.push_back(what + ", target '" + (fs::exists(target_) ? slurp(target_) : "(none)") + "'");
  }

  std::vector<std::string> calls;
  bool failSync = false;

 private:
  // The folder as "folder", the temporary file as "temporary", the target
  // by its name.
  std::string nameOf(const std::string& path) const {
    if (fs::path(path) == folder_) return "folder";
    if (fs::path(path) == target_) return target_.filename().string();
    return "temporary";
  }

  fs::path folder_;
  fs::path target_;
};

struct PolicyCase {
  const char* name;
  qzrun::SyncPolicy policy;
  std::vector<std::string> whileWriting;  // the calls writeWhole makes
  std::vector<std::string> atTheEnd;      // the calls finishOutputs makes
};

class QzrunSyncTest : public qzruntest::ScratchTest,
                      public ::testing::WithParamInterface<PolicyCase> {
 protected:
  QzrunSyncTest() : ScratchTest("qzrun_sync") {}

  void SetUp() override {
    ScratchTest::SetUp();
    target_ = folder_ / "out.npy";
    std::ofstream(target_, std::ios::binary) << "old";
    calls_ = std::make_unique<RecordingCalls>(folder_, target_);
    qzrun::usePlacingCalls(calls_.get());
    qzrun::setSyncPolicy(GetParam().policy);
  }
  void TearDown() override {
    qzrun::finishOutputs();
    qzrun::usePlacingCalls(nullptr);
    qzrun::setSyncPolicy(qzrun::SyncPolicy::each);
    ScratchTest::TearDown();
  }

  void writeNew() {
    qzrun::writeWhole(target_.string(), [&](const std::string& file) {
      std::ofstream(file, std::ios::binary) << "new";
      calls_->note("written");
    });
  }

  fs::path target_;
  std::unique_ptr<RecordingCalls> calls_;
};

TEST_P(QzrunSyncTest, PutsTheResultInPlaceInItsOrder) {
  writeNew();
  EXPECT_EQ(calls_->calls, GetParam().whileWriting);
  EXPECT_EQ(slurp(target_), "new");
  calls_->calls.clear();
  EXPECT_TRUE(qzrun::finishOutputs().empty());
  EXPECT_EQ(calls_->calls, GetParam().atTheEnd);
  // Each file system is synced once for all the results written to it.
  calls_->calls.clear();
  EXPECT_TRUE(qzrun::finishOutputs().empty());
  EXPECT_TRUE(calls_->calls.empty());
}

// A sync that fails is a failed write under each, before the rename, so the
// old file stays and no temporary is left; under end it is reported when the
// outputs are finished; never has no sync to fail.
TEST_P(QzrunSyncTest, AFailedSyncIsReported) {
  calls_->failSync = true;
  if (GetParam().policy == qzrun::SyncPolicy::each) {
    try {
      writeNew();
      ADD_FAILURE() << "a failed sync passed for a success";
    } catch (const qzrun::FileError& error) {
      EXPECT_EQ(error.path(), target_.string());
      EXPECT_EQ(error.reason(), std::strerror(EIO));
    }
    EXPECT_EQ(slurp(target_), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
    return;
  }
  writeNew();
  const std::vector<std::string> failures = qzrun::finishOutputs();
  if (GetParam().policy == qzrun::SyncPolicy::end) {
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(qzruntest::contains(failures[0], folder_.string())) << failures[0];
    EXPECT_TRUE(qzruntest::contains(failures[0], std::strerror(EIO))) << failures[0];
  } else {
    EXPECT_TRUE(failures.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Policies, QzrunSyncTest,
    ::testing::Values(
        PolicyCase{
            "Each",
            qzrun::SyncPolicy::each,
            {"written, target 'old'", "sync file temporary holding 'new', target 'old'",
             "rename temporary to out.npy, target 'old'", "sync folder folder, target 'new'"},
            {}},
        PolicyCase{"End",
                   qzrun::SyncPolicy::end,
                   {"written, target 'old'", "rename temporary to out.npy, target 'old'"},
                   {"sync file system of folder, target 'new'"}},
        PolicyCase{"Never",
                   qzrun::SyncPolicy::never,
                   {"written, target 'old'", "rename temporary to out.npy, target 'old'"},
                   {}}),
    qzruntest::RowName());

TEST(QzrunSyncPolicy, IsNamedByItsWord) {
  for (const qzrun::SyncPolicy policy :
       {qzrun::SyncPolicy::each, qzrun::SyncPolicy::end, qzrun::SyncPolicy::never}) {
    qzrun::SyncPolicy named = qzrun::SyncPolicy::each;
    ASSERT_TRUE(qzrun::syncPolicyNamed(qzrun::syncPolicyName(policy), named));
    EXPECT_EQ(named, policy);
  }
  qzrun::SyncPolicy named = qzrun::SyncPolicy::end;
  EXPECT_FALSE(qzrun::syncPolicyNamed("always", named));
  EXPECT_FALSE(qzrun::syncPolicyNamed("", named));
}

}  // namespace

namespace {

// Under end, a map notes each output for its worker's result; the file
// system synced is that of the folder the result lands in, where a link at
// the output or at its folder leads, not that of the link.
class FileSystemCalls : public qzrun::PlacingCalls {
 public:
  int syncFileSystem(const std::string& folder) override {
    synced.push_back(fs::weakly_canonical(folder));
    return 0;
  }
  std::vector<fs::path> synced;
};

class QzrunSyncThroughLinks : public qzruntest::ScratchTest {
 protected:
  QzrunSyncThroughLinks() : ScratchTest("qzrun_sync_links") {}
  void TearDown() override {
    qzrun::usePlacingCalls(nullptr);
    qzrun::setSyncPolicy(qzrun::SyncPolicy::each);
    ScratchTest::TearDown();
  }
};

TEST_F(QzrunSyncThroughLinks, SyncsTheFileSystemWhereTheResultLands) {
  fs::create_directories(folder_ / "elsewhere");
  fs::create_directories(folder_ / "out");
  fs::create_symlink(folder_ / "elsewhere" / "a.npy", folder_ / "out" / "a.npy");
  fs::create_symlink(folder_ / "elsewhere", folder_ / "linked");
  FileSystemCalls calls;
  qzrun::usePlacingCalls(&calls);
  qzrun::setSyncPolicy(qzrun::SyncPolicy::end);
  for (const char* output : {"out/a.npy", "linked/b.npy"}) {
    calls.synced.clear();
    qzrun::noteWrittenOutput((folder_ / output).string());
    EXPECT_TRUE(qzrun::finishOutputs().empty());
    EXPECT_EQ(calls.synced, (std::vector<fs::path>{fs::weakly_canonical(folder_ / "elsewhere")}))
        << output;
  }
}

}  // namespace
