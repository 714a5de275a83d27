// A small pool of threads, started on first need, that takes the parts of a
// move by an atomic counter; the calling thread takes parts too, so a pool
// that could start no thread still finishes every move.
#include "workers.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace qzrun {

namespace {

// Workers only copy bytes and call nothing deep, so a small stack will do;
// it also keeps the address space a run needs close to its arrays' size.
constexpr std::size_t workerStackBytes = std::size_t{256} << 10;
// More would only contend for the memory bus.
constexpr unsigned maxWorkers = 64;

unsigned countFromSystem() {
  if (const char* text = std::getenv("QZ_NUM_THREADS"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const long count = std::strtol(text, &end, 10);
    if (*end == '\0' && count > 0) return static_cast<unsigned>(std::min<long>(count, maxWorkers));
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return static_cast<unsigned>(std::clamp(count, 1, static_cast<int>(maxWorkers)));
}

class Pool {
 public:
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (pthread_t thread : threads_) pthread_join(thread, nullptr);
  }

  void run(std::size_t parts, const std::function<void(std::size_t)>& work) {
    start(std::min<std::size_t>(parts, workerCount()) - 1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work_ = &work;
      parts_ = parts;
      next_.store(0);
      unfinished_ = parts;
      ++generation_;
    }
    wake_.notify_all();
    takeParts(work, parts, false);
    // Every worker that took this move has left it before the move is over,
    // so none can take a part of the next one with this one's work.
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return unfinished_ == 0 && busy_ == 0; });
    work_ = nullptr;
  }

 private:
  // Starts threads until there are `wanted`; one the system refuses is
  // simply not there.
  void start(std::size_t wanted) {
    pthread_attr_t attributes;
    if (threads_.size() >= wanted || pthread_attr_init(&attributes) != 0) return;
    pthread_attr_setstacksize(&attributes, workerStackBytes);
    while (threads_.size() < wanted) {
      pthread_t thread;
      if (pthread_create(&thread, &attributes, &Pool::serve, this) != 0) break;
      threads_.push_back(thread);
    }
    pthread_attr_destroy(&attributes);
  }

  static void* serve(void* self) {
    static_cast<Pool*>(self)->serve();
    return nullptr;
  }

  void serve() {
    unsigned long seen = 0;
    for (;;) {
      const std::function<void(std::size_t)>* work = nullptr;
      std::size_t parts = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        work = work_;
        parts = parts_;
        if (work != nullptr) ++busy_;
      }
      if (work != nullptr) takeParts(*work, parts, true);
    }
  }

  void takeParts(const std::function<void(std::size_t)>& work, std::size_t parts, bool worker) {
    std::size_t finished = 0;
    for (std::size_t part = next_.fetch_add(1); part < parts; part = next_.fetch_add(1)) {
      work(part);
      ++finished;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    unfinished_ -= finished;
    if (worker) --busy_;
    if (unfinished_ == 0 && busy_ == 0) done_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<pthread_t> threads_;
  const std::function<void(std::size_t)>* work_ = nullptr;
  std::size_t parts_ = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t unfinished_ = 0;
  std::size_t busy_ = 0;  // workers inside the current move
  unsigned long generation_ = 0;
  bool stopping_ = false;
};

}  // namespace

unsigned workerCount() {
  static const unsigned count = countFromSystem();
  return count;
}

void forEachPart(std::size_t parts, const std::function<void(std::size_t)>& work) {
  if (parts <= 1 || workerCount() == 1) {
    for (std::size_t part = 0; part < parts; ++part) work(part);
    return;
  }
  static Pool pool;
  pool.run(parts, work);
}

}  // namespace qzrun
