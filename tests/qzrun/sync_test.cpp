// The order in which a result is put in place under each sync policy, seen
// through the seam of the system calls that do it: under each, the data is
// synced before the rename and the folder after it; under end, one sync of
// the file system when the outputs are finished; under never, none. A sync
// that fails leaves the old file.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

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
#include "map_placing.h"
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
    const int synced = PlacingCalls::syncFolder(folder);
    return failFolder != 0 ? failFolder : synced;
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
  int failFolder = 0;  // what a folder's sync returns, when not 0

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

// Under each, a folder sync that fails after the rename fails the write, as
// a power cut could still undo the rename: the new file is in place and the
// message says so. A folder that cannot be synced at all (a file system
// without folder syncs, a folder that may not be read) is no error.
struct FolderCase {
  const char* name;
  int error;
  bool fails;
};

class QzrunFolderSyncTest : public qzruntest::ScratchTest,
                            public ::testing::WithParamInterface<FolderCase> {
 protected:
  QzrunFolderSyncTest() : ScratchTest("qzrun_folder_sync") {}
  void TearDown() override {
    qzrun::usePlacingCalls(nullptr);
    ScratchTest::TearDown();
  }
};

TEST_P(QzrunFolderSyncTest, FailsTheWriteOnlyWhenTheSyncFailed) {
  const fs::path target = folder_ / "out.npy";
  std::ofstream(target, std::ios::binary) << "old";
  RecordingCalls calls(folder_, target);
  calls.failFolder = GetParam().error;
  qzrun::usePlacingCalls(&calls);
  qzrun::setSyncPolicy(qzrun::SyncPolicy::each);
  std::string failure;
  try {
    qzrun::writeWhole(target.string(), [](const std::string& file) {
      std::ofstream(file, std::ios::binary) << "new";
    });
  } catch (const qzrun::FileError& error) {
    EXPECT_EQ(error.path(), target.string());
    failure = error.reason();
  }
  EXPECT_EQ(calls.calls.back(), "sync folder folder, target 'new'");
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
  if (GetParam().fails) {
    EXPECT_TRUE(qzruntest::contains(failure, "the new file is in place")) << failure;
    EXPECT_TRUE(qzruntest::contains(failure, std::strerror(GetParam().error))) << failure;
  } else {
    EXPECT_EQ(failure, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Errors, QzrunFolderSyncTest,
                         ::testing::Values(FolderCase{"InputOutput", EIO, true},
                                           FolderCase{"DiskFull", ENOSPC, true},
                                           FolderCase{"NoFolderSyncs", EINVAL, false},
                                           FolderCase{"FolderNotReadable", EACCES, false}),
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

namespace {

// ---- a map's results put in place by the map itself ----

// The placing calls as the map's threads make them, logged in order; a sync
// may be held until several are under way at once, or fail.
class SharedCalls : public qzrun::PlacingCalls {
 public:
  int syncFile(const std::string& path) override {
    std::unique_lock<std::mutex> lock(mutex_);
    log.push_back("sync " + fs::path(path).filename().string());
    ++inSync_;
    most = std::max(most, inSync_);
    // All of them under way: every one held goes on.
    if (inSync_ >= together) released_ = true;
    changed_.notify_all();
    // Held until `together` syncs are under way, or released.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
    --inSync_;
    return path.find("bad") != std::string::npos ? EIO : PlacingCalls::syncFile(path);
  }
  int renameFile(const std::string& from, const std::string& to) override {
    std::lock_guard<std::mutex> lock(mutex_);
    log.push_back("rename " + fs::path(from).filename().string());
    return PlacingCalls::renameFile(from, to);
  }
  // A folder named "broken" fails its sync; one named "unsyncable" cannot
  // be synced at all.
  int syncFolder(const std::string& folder) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string name = fs::path(folder).filename().string();
    log.push_back("folder " + name);
    return name == "broken" ? EIO : name == "unsyncable" ? EINVAL : 0;
  }
  void note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    log.push_back(what);
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits until n syncs are under way.
  bool waitForSyncs(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return inSync_ >= n; });
  }

  std::vector<std::string> log;
  int together = 1;
  int most = 0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inSync_ = 0;
  bool released_ = false;
};

class MapPlacingTest : public qzruntest::ScratchTest {
 protected:
  MapPlacingTest() : ScratchTest("qzrun_map_placing") {}
  void SetUp() override {
    ScratchTest::SetUp();
    qzrun::usePlacingCalls(&calls_);
  }
  void TearDown() override {
    qzrun::usePlacingCalls(nullptr);
    ScratchTest::TearDown();
  }
  // The temporary and target of result k in folder (made if need be).
  void makeResult(const std::string& folder, const std::string& name) {
    fs::create_directories(folder_ / folder);
    std::ofstream((folder_ / folder / name).string()) << "old";
    std::ofstream((folder_ / folder / ("." + name + ".tmp")).string()) << "new " + name;
  }
  std::string temporary(const std::string& folder, const std::string& name) const {
    return (folder_ / folder / ("." + name + ".tmp")).string();
  }
  std::string target(const std::string& folder, const std::string& name) const {
    return (folder_ / folder / name).string();
  }
  // Every result placed, waiting for each as the map's loop does.
  std::vector<qzrun::MapPlacing::Placed> takeAll(qzrun::MapPlacing& placing, std::size_t count) {
    std::vector<qzrun::MapPlacing::Placed> all;
    for (int tries = 0; all.size() < count && tries < 10000; ++tries) {
      pollfd ready{placing.wakeFd(), POLLIN, 0};
      poll(&ready, 1, 10);
      for (const auto& placed : placing.take()) {
        calls_.note("placed " + std::to_string(placed.job));
        all.push_back(placed);
      }
    }
    return all;
  }

  SharedCalls calls_;
};

// Several syncs at once, as many as there are threads or results; each file
// renamed after its own sync, its folder synced after its rename and before
// it is placed; each folder once for a group of renames. The rows split the
// results awkwardly over the threads.
struct SplitCase {
  const char* name;
  unsigned threads;
  std::size_t results;
};

class MapPlacingSplitTest : public MapPlacingTest,
                            public ::testing::WithParamInterface<SplitCase> {};

TEST_P(MapPlacingSplitTest, SyncsSeveralAtOnceAndRenamesEachAfterItsOwnSync) {
  const SplitCase& split = GetParam();
  // The first half in folder a, the rest in b.
  std::vector<std::pair<std::string, std::string>> results;
  for (std::size_t k = 0; k < split.results; ++k) {
    results.emplace_back(2 * k < split.results ? "a" : "b", std::to_string(k) + ".tif");
  }
  for (const auto& [folder, name] : results) makeResult(folder, name);
  const int together = static_cast<int>(std::min<std::size_t>(split.threads, split.results));
  calls_.together = together;
  std::vector<qzrun::MapPlacing::Placed> placed;
  {
    qzrun::MapPlacing placing(split.threads);
    for (std::size_t k = 0; k < results.size(); ++k) {
      placing.add(k, temporary(results[k].first, results[k].second),
                  target(results[k].first, results[k].second));
    }
    placed = takeAll(placing, results.size());
    EXPECT_EQ(placing.inHand(), 0u);
  }
  EXPECT_EQ(calls_.most, together) << "the syncs did not overlap";
  ASSERT_EQ(placed.size(), results.size());
  std::sort(placed.begin(), placed.end(),
            [](const auto& x, const auto& y) { return x.job < y.job; });
  const std::vector<std::string>& log = calls_.log;
  const auto at = [&](const std::string& what, std::size_t from = 0) {
    return static_cast<std::size_t>(std::find(log.begin() + from, log.end(), what) - log.begin());
  };
  for (std::size_t k = 0; k < results.size(); ++k) {
    const auto& [folder, name] = results[k];
    EXPECT_EQ(placed[k].job, k);
    EXPECT_EQ(placed[k].error, 0);
    EXPECT_FALSE(placed[k].interrupted);
    EXPECT_EQ(slurp(target(folder, name)), "new " + name);
    const std::size_t synced = at("sync ." + name + ".tmp");
    const std::size_t renamed = at("rename ." + name + ".tmp");
    const std::size_t folderSynced = at("folder " + folder, renamed);
    const std::size_t reported = at("placed " + std::to_string(k));
    EXPECT_LT(synced, renamed) << name;
    EXPECT_LT(renamed, folderSynced) << name;
    EXPECT_LT(folderSynced, reported) << name;
  }
  // Each folder synced once a group, and never more often than its renames.
  for (const char* folder : {"a", "b"}) {
    const auto renames = std::count_if(results.begin(), results.end(),
                                       [&](const auto& result) { return result.first == folder; });
    const auto folderSyncs = std::count(log.begin(), log.end(), std::string("folder ") + folder);
    EXPECT_EQ(folderSyncs >= 1, renames >= 1) << folder;
    EXPECT_LE(folderSyncs, renames) << folder;
  }
}

INSTANTIATE_TEST_SUITE_P(Splits, MapPlacingSplitTest,
                         ::testing::Values(SplitCase{"OneResultAThread", 4, 4},
                                           SplitCase{"MoreThreadsThanResults", 16, 3},
                                           SplitCase{"ARemainder", 3, 7},
                                           SplitCase{"OneThreadMore", 5, 4},
                                           SplitCase{"OneThread", 1, 3}),
                         qzruntest::RowName());

// A sync that fails leaves the old file and no temporary; a signal before
// the renames removes the temporaries of the results not yet renamed.
TEST_F(MapPlacingTest, AFailedSyncOrAnAbandonKeepsTheOldFiles) {
  makeResult("a", "good.tif");
  makeResult("a", "bad.tif");
  {
    qzrun::MapPlacing placing(2);
    placing.add(0, temporary("a", "good.tif"), target("a", "good.tif"));
    placing.add(1, temporary("a", "bad.tif"), target("a", "bad.tif"));
    calls_.release();
    const auto placed = takeAll(placing, 2);
    ASSERT_EQ(placed.size(), 2u);
    for (const auto& result : placed) EXPECT_EQ(result.error, result.job == 1 ? EIO : 0);
  }
  EXPECT_EQ(slurp(target("a", "good.tif")), "new good.tif");
  EXPECT_EQ(slurp(target("a", "bad.tif")), "old");
  EXPECT_FALSE(fs::exists(temporary("a", "bad.tif")));

  makeResult("c", "x.tif");
  makeResult("c", "y.tif");
  SharedCalls held;
  held.together = 100;  // held until released
  qzrun::usePlacingCalls(&held);
  {
    qzrun::MapPlacing placing(2);
    placing.add(0, temporary("c", "x.tif"), target("c", "x.tif"));
    placing.add(1, temporary("c", "y.tif"), target("c", "y.tif"));
    ASSERT_TRUE(held.waitForSyncs(2));
    placing.abandon();
    held.release();
    const auto placed = takeAll(placing, 2);
    ASSERT_EQ(placed.size(), 2u);
    for (const auto& result : placed) EXPECT_TRUE(result.interrupted) << result.job;
  }
  for (const char* name : {"x.tif", "y.tif"}) {
    EXPECT_EQ(slurp(target("c", name)), "old") << name;
    EXPECT_FALSE(fs::exists(temporary("c", name))) << name;
  }
  qzrun::usePlacingCalls(&calls_);
}

// A folder whose sync fails after the renames: its results are placed as
// failed (the new files in place, their durability not known), and the
// results in other folders, or in one that cannot be synced at all, as done.
TEST_F(MapPlacingTest, AFolderThatFailsItsSyncFailsItsResults) {
  const std::vector<std::pair<std::string, std::string>> results = {
      {"broken", "p.tif"}, {"fine", "q.tif"}, {"unsyncable", "r.tif"}, {"broken", "s.tif"}};
  for (const auto& [folder, name] : results) makeResult(folder, name);
  calls_.release();
  std::vector<qzrun::MapPlacing::Placed> placed;
  {
    qzrun::MapPlacing placing(2);
    for (std::size_t k = 0; k < results.size(); ++k) {
      placing.add(k, temporary(results[k].first, results[k].second),
                  target(results[k].first, results[k].second));
    }
    placed = takeAll(placing, results.size());
  }
  ASSERT_EQ(placed.size(), results.size());
  for (const auto& result : placed) {
    const auto& [folder, name] = results[result.job];
    const bool broken = folder == "broken";
    EXPECT_EQ(result.error, broken ? EIO : 0) << name;
    EXPECT_EQ(result.inPlace, broken) << name;
    EXPECT_FALSE(result.interrupted) << name;
    EXPECT_EQ(slurp(target(folder, name)), "new " + name);
    EXPECT_FALSE(fs::exists(temporary(folder, name))) << name;
  }
}

}  // namespace
