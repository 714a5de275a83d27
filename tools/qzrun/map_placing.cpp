// The parent's half of --sync each in a map: see map_placing.h. Every call
// that touches the disk goes through the placing calls, as writeWhole's do.
#include "map_placing.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <system_error>

#include "files.h"

namespace qzrun {

MapPlacing::MapPlacing(unsigned threads) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  try {
    threads_.emplace_back([this] { foldering(); });
    for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { syncing(); });
  } catch (const std::system_error&) {
    // The threads there are do the work; with no sync thread, add() does.
  }
}

MapPlacing::~MapPlacing() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  work_.notify_all();
  renamed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  for (const int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

void MapPlacing::add(std::size_t job, std::string temporary, std::string target) {
  const std::size_t slash = target.find_last_of('/');
  std::string folder = slash == std::string::npos ? "."
                       : slash == 0               ? "/"
                                                  : target.substr(0, slash);
  if (threads_.size() < 2) {
    // No thread to sync on: placed here, one after another.
    int error = placingCalls().syncFile(temporary);
    if (error == 0) error = placingCalls().renameFile(temporary, target);
    bool inPlace = false;
    if (error == 0) {
      error = folderError(folder);
      inPlace = error != 0;
    } else {
      unlink(temporary.c_str());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++inHand_;
    finish({job, error, false, inPlace});
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++inHand_;
    queue_.push_back({job, std::move(temporary), std::move(target), std::move(folder)});
  }
  work_.notify_one();
}

std::vector<MapPlacing::Placed> MapPlacing::take() {
  char drained[64];
  while (wake_[0] >= 0 && read(wake_[0], drained, sizeof drained) > 0) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Placed> placed;
  placed.swap(placed_);
  inHand_ -= placed.size();
  return placed;
}

std::size_t MapPlacing::inHand() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inHand_;
}

void MapPlacing::abandon() {
  std::lock_guard<std::mutex> lock(mutex_);
  abandoned_ = true;
}

// Syncs a folder after its renames: 0, or the error of a sync that failed
// (a folder that cannot be synced at all is no error, as for writeWhole).
int MapPlacing::folderError(const std::string& folder) {
  const int error = placingCalls().syncFolder(folder);
  return folderSyncUnsupported(error) ? 0 : error;
}

void MapPlacing::finish(Placed placed) {
  // Called with the mutex held.
  placed_.push_back(placed);
  if (wake_[1] >= 0 && write(wake_[1], "", 1) < 0) {
    // The pipe is full: the loop is woken already.
  }
}

// Each sync thread: a result's data to the disk, then its rename. Several
// threads wait on the disk at once, so their waits overlap.
void MapPlacing::syncing() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    work_.wait(lock, [&] { return ending_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Result result = std::move(queue_.front());
    queue_.pop_front();
    ++syncing_;
    const bool abandoned = abandoned_;
    lock.unlock();
    int error = abandoned ? 0 : placingCalls().syncFile(result.temporary);
    lock.lock();
    if (!abandoned && error == 0 && !abandoned_) {
      lock.unlock();
      error = placingCalls().renameFile(result.temporary, result.target);
      lock.lock();
      if (error == 0) {
        --syncing_;
        awaiting_.push_back(std::move(result));
        renamed_.notify_one();
        continue;
      }
    }
    --syncing_;
    unlink(result.temporary.c_str());
    finish({result.job, error, error == 0});
    renamed_.notify_one();
  }
}

// The folder thread: the renames done since its last round, each folder
// synced once for all of them; a round's results are placed together.
void MapPlacing::foldering() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    renamed_.wait(
        lock, [&] { return !awaiting_.empty() || (ending_ && queue_.empty() && syncing_ == 0); });
    if (awaiting_.empty()) return;
    std::vector<Result> group;
    group.swap(awaiting_);
    lock.unlock();
    std::map<std::string, int> folders;  // each folder's error
    for (const Result& result : group) folders.emplace(result.folder, 0);
    for (auto& [folder, error] : folders) error = folderError(folder);
    lock.lock();
    for (const Result& result : group) {
      const int error = folders[result.folder];
      finish({result.job, error, false, error != 0});
    }
  }
}

}  // namespace qzrun
