// Results a map's workers wrote under --sync each and handed over unplaced:
// the parent syncs them on threads of its own, several at once, renames
// each over its target after its own sync, and syncs each folder once for
// a group of renames, so the waits for the disk overlap one another and the
// workers' next calls.
#ifndef QZRUN_MAP_PLACING_H
#define QZRUN_MAP_PLACING_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qzrun {

class MapPlacing {
 public:
  // A result put in place (error 0), or not: its temporary is then gone and
  // the file at the target as it was, unless inPlace says that the rename
  // was made and the folder's sync then failed with error.
  struct Placed {
    std::size_t job = 0;
    int error = 0;             // the system's errno, or 0
    bool interrupted = false;  // abandoned before its rename
    bool inPlace = false;      // renamed, its folder not synced
  };

  explicit MapPlacing(unsigned threads);
  ~MapPlacing();  // waits for what is in hand, abandoning nothing
  MapPlacing(const MapPlacing&) = delete;
  MapPlacing& operator=(const MapPlacing&) = delete;

  // Takes a complete temporary file of job's result, to be put over target.
  void add(std::size_t job, std::string temporary, std::string target);
  // Readable when results are placed; read it dry, then take them.
  int wakeFd() const { return wake_[0]; }
  std::vector<Placed> take();
  // Results added and not yet taken.
  std::size_t inHand() const;
  // From now on a result not yet renamed is removed instead (a signal came).
  void abandon();

 private:
  struct Result {
    std::size_t job;
    std::string temporary;
    std::string target;
    std::string folder;
  };
  void syncing();
  void foldering();
  void finish(Placed placed);
  static int folderError(const std::string& folder);

  mutable std::mutex mutex_;
  std::condition_variable work_;     // a result to sync, or the end
  std::condition_variable renamed_;  // a rename whose folder waits, or the end
  std::deque<Result> queue_;
  std::vector<Result> awaiting_;  // renamed, their folders not yet synced
  std::vector<Placed> placed_;
  std::size_t inHand_ = 0;
  std::size_t syncing_ = 0;  // results a sync thread holds
  bool abandoned_ = false;
  bool ending_ = false;
  int wake_[2] = {-1, -1};
  std::vector<std::thread> threads_;
};

}  // namespace qzrun

#endif  // QZRUN_MAP_PLACING_H
