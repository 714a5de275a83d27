// Worker threads of one module: how many (QZ_NUM_THREADS, or the cores the
// process may run on), a small pool started on first need and joined when the
// module is unloaded, and the split of one long run of elements over it.
// Header only: every module compiles in a pool of its own.
#ifndef WORKERS_POOL_H
#define WORKERS_POOL_H

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "workers/parts.h"

namespace workers {

// More threads than this are never started, whatever the setting says.
inline constexpr unsigned maxThreads = 256;

// The cores this process may run on (its affinity mask), at least 1.
inline unsigned availableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

// QZ_NUM_THREADS as a count: a whole number from 1 up (1 keeps every call on
// the calling thread), at most maxThreads. Unset, empty or anything else
// (0, negative, not a number) gives the available cores: a module has no
// way to report a bad setting except by failing calls that would succeed.
inline unsigned threadCountFrom(const char* setting) {
  const unsigned cores = std::min(availableCores(), maxThreads);
  if (setting == nullptr || *setting == '\0') return cores;
  char* end = nullptr;
  const long value = std::strtol(setting, &end, 10);
  if (*end != '\0' || value < 1) return cores;
  return static_cast<unsigned>(std::min<long>(value, maxThreads));
}

// The count for this module, read from the environment once, at first need.
inline unsigned threadCount() {
  static const unsigned count = threadCountFrom(std::getenv("QZ_NUM_THREADS"));
  return count;
}

// threads - 1 workers; the calling thread takes part in every run. A run
// hands out task indices 0..count-1 one at a time, from a shared counter, to
// whichever thread asks first (the caller too), and returns when all are
// done: a worker that wakes late finds the tasks taken and costs nothing.
// Tasks must not throw and must not call the host: only the calling thread
// may.
//
// Between runs a worker spins for a short while before it sleeps, and the
// caller spins before it sleeps on the last tasks: a wake-up through the
// system costs tens of microseconds on a busy machine, as much as a whole
// megapixel's division, and a session of calls follows one another closely.
// Only sleeping threads are woken through the system, so a run started while
// the workers spin makes no system call at all.
class Pool {
 public:
  // Workers run element loops and call nothing deep: a small stack keeps the
  // address space of many pools (one per module, one in the host) small,
  // which matters in 32-bit processes and under an address-space limit.
  static constexpr std::size_t stackBytes = std::size_t{2} << 20;

  // How long a thread spins before it sleeps: longer than a wake-up through
  // the system takes, short enough that an idle module gives its cores back
  // at once to the rest of the machine.
  static constexpr std::chrono::microseconds spinTime{100};

  // A thread the system will not start (no memory for its stack, a process
  // limit) is simply not there: the calling thread takes the tasks it would
  // have taken, and a pool of no workers runs every task itself.
  explicit Pool(unsigned threads) : owner(getpid()) {
    pthread_attr_t attributes;
    if (threads <= 1 || pthread_attr_init(&attributes) != 0) return;
    pthread_attr_setstacksize(&attributes, stackBytes);
    try {
      workers.reserve(threads - 1);
      for (unsigned i = 1; i < threads; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, &attributes, &Pool::serveThread, this) != 0) break;
        workers.push_back(thread);
      }
    } catch (const std::bad_alloc&) {
      // No room for the list: no workers.
    }
    pthread_attr_destroy(&attributes);
  }

  // Wakes the workers to leave and joins them, so no thread of the module
  // runs on once its code is unmapped.
  ~Pool() {
    // In a child forked from the owner the workers are not there to join,
    // and the condition variables record waiters that are not there either
    // (destroying them would wait for those for ever): the child makes them
    // anew, unused, and leaves.
    if (getpid() != owner) {
      new (&wake) std::condition_variable;
      new (&finished) std::condition_variable;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping.store(true, std::memory_order_release);
    }
    wake.notify_all();
    for (pthread_t worker : workers) pthread_join(worker, nullptr);
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  unsigned size() const { return static_cast<unsigned>(workers.size()) + 1; }

  // Runs may start from several threads at once (the host's pool serves
  // every thread of the process): one holds the workers, and a run that
  // finds them taken does its tasks on its own thread.
  template <class Task>
  void run(unsigned count, const Task& task) {
    if (count == 0) return;
    std::unique_lock<std::mutex> alone(running, std::try_to_lock);
    if (!alone.owns_lock() || workers.empty() || getpid() != owner) {
      for (unsigned i = 0; i < count; ++i) task(i);
      return;
    }
    Run current;
    unsigned toWake = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      current = Run{published.generation + 1, &task,
                    [](const void* t, unsigned i) { (*static_cast<const Task*>(t))(i); }, count};
      published = current;
      unfinished.store(count, std::memory_order_relaxed);
      next.store(current.generation << 32, std::memory_order_release);
      generation.store(current.generation, std::memory_order_release);
      // The caller takes a task itself: no more workers than the rest need.
      toWake = std::min(sleepers, count - 1);
    }
    for (unsigned i = 0; i < toWake; ++i) wake.notify_one();
    work(current);
    awaitFinished();
  }

 private:
  struct Run {
    std::uint64_t generation = 0;
    const void* task = nullptr;
    void (*invoke)(const void*, unsigned) = nullptr;
    unsigned count = 0;
  };

  static void pause() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }

  // Spins until done() holds or the spin time is over; whether it holds.
  // The clock is read every few hundred turns only: it costs more than a turn.
  // Between rounds the thread yields its core, so on a machine with more
  // threads ready than cores the spin takes no time from the others (and the
  // thread that will end the wait may be one of them); on an idle one the
  // yield returns at once.
  template <class Done>
  static bool spinUntil(const Done& done) {
    const auto deadline = std::chrono::steady_clock::now() + spinTime;
    for (;;) {
      for (int turn = 0; turn < 256; ++turn) {
        if (done()) return true;
        pause();
      }
      if (std::chrono::steady_clock::now() >= deadline) return done();
      sched_yield();
    }
  }

  // Takes tasks of this run until none is left. A ticket carries the run's
  // generation above the task index, so a worker that wakes late, after its
  // run has ended, can take nothing from the next one: the task it knows of
  // may be gone by then.
  void work(const Run& run) {
    unsigned done = 0;
    std::uint64_t ticket = next.load(std::memory_order_acquire);
    for (;;) {
      if ((ticket >> 32) != (run.generation & 0xffffffffu)) break;
      const auto index = static_cast<unsigned>(ticket & 0xffffffffu);
      if (index >= run.count) break;
      if (!next.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel)) continue;
      run.invoke(run.task, index);
      ++done;
      ticket = next.load(std::memory_order_acquire);
    }
    if (done == 0) return;
    // The last task's thread wakes the caller only when it sleeps; the lock
    // orders the wake after the caller's last look at the count.
    if (unfinished.fetch_sub(done, std::memory_order_seq_cst) == done &&
        callerSleeps.load(std::memory_order_seq_cst)) {
      std::lock_guard<std::mutex> lock(mutex);
      finished.notify_one();
    }
  }

  // The caller, its own tasks done, waits for the ones still running on the
  // workers: at most one a worker, so mostly a short spin.
  void awaitFinished() {
    const auto done = [this] { return unfinished.load(std::memory_order_seq_cst) == 0; };
    if (spinUntil(done)) return;
    std::unique_lock<std::mutex> lock(mutex);
    callerSleeps.store(true, std::memory_order_seq_cst);
    finished.wait(lock, done);
    callerSleeps.store(false, std::memory_order_relaxed);
  }

  static void* serveThread(void* pool) {
    static_cast<Pool*>(pool)->serve();
    return nullptr;
  }

  void serve() {
    std::uint64_t seen = 0;
    const auto started = [&] {
      return generation.load(std::memory_order_acquire) != seen ||
             stopping.load(std::memory_order_acquire);
    };
    for (;;) {
      spinUntil(started);
      Run run;
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (!started()) {
          ++sleepers;
          wake.wait(lock, started);
          --sleepers;
        }
        if (stopping.load(std::memory_order_relaxed)) return;
        run = published;
        seen = run.generation;
      }
      work(run);
    }
  }

  std::mutex running;  // held by the run that has the workers
  std::mutex mutex;
  std::condition_variable wake;      // a run started, or the pool is stopping
  std::condition_variable finished;  // the last task of a run is done
  // The process that started the workers.
  const pid_t owner;
  std::vector<pthread_t> workers;
  Run published;  // the latest run, written and read under the mutex
  // The latest run's generation, which spinning workers watch; written under
  // the mutex.
  std::atomic<std::uint64_t> generation{0};
  // The next ticket: the run's generation (its low 32 bits) in the high half,
  // the next task index in the low half.
  std::atomic<std::uint64_t> next{0};
  std::atomic<unsigned> unfinished{0};  // tasks of the current run not yet done
  std::atomic<bool> callerSleeps{false};
  std::atomic<bool> stopping{false};
  unsigned sleepers = 0;  // workers asleep on `wake`, under the mutex
};

// The module's pool, started by the first call that needs it. It lives in the
// module's static storage: unloading the module runs its destructor.
inline Pool& modulePool() {
  static Pool pool(threadCount());
  return pool;
}

// The host side's pool, for the host library's block fills and qzrun's
// moves: the same kind of pool, started at the first run large enough to
// share and joined when the program ends.
inline Pool& hostPool() {
  static Pool pool(threadCount());
  return pool;
}

// Part boundaries fall on multiples of this many elements, so that no two
// threads write the same cache line (64 bytes) of a result whose elements are
// a byte or more, and each part starts as aligned as the array does.
inline constexpr std::uint64_t partGrain = 64;

// Parts a thread has on average in a split over several. A part taken late,
// by a worker that woke last or shares its core with another process, then
// holds up the run for a quarter of a thread's share, not all of it; and a
// part stays long enough that taking it is cheap beside its work.
inline constexpr unsigned partsPerThread = 4;

// The most parts a split ever has.
inline constexpr unsigned maxParts = maxThreads * partsPerThread;

// How a run of total elements is cut over threads: parts of equal size up
// to the grain, each of at least minPart elements (so a short run is one
// part), partsPerThread a thread when the run is long enough, and one part
// on one thread.
inline Parts splitFor(std::uint64_t total, std::uint64_t minPart, unsigned threads) {
  const std::uint64_t most = minPart == 0 ? total : total / minPart;
  const std::uint64_t wanted =
      threads <= 1 ? 1 : std::uint64_t{std::min(threads, maxThreads)} * partsPerThread;
  return Parts(total, std::min(most, wanted), partGrain);
}

// Calls part(i, first, count) for each part of the split of total elements
// over the threads: on the calling thread alone when there is one part (the
// pool is then not even started), else over the pool, the module's unless
// the host side names its own. Returns the count of parts, at most maxParts.
template <class Part>
unsigned forEachPart(std::uint64_t total, std::uint64_t minPart, const Part& part,
                     Pool& (*pool)() = modulePool) {
  const Parts split = splitFor(total, minPart, threadCount());
  const auto parts = static_cast<unsigned>(split.count());
  if (parts == 1) {
    part(0u, std::uint64_t{0}, total);
    return 1;
  }
  pool().run(parts, [&](unsigned i) { part(i, split.begin(i), split.size(i)); });
  return parts;
}

}  // namespace workers

#endif  // WORKERS_POOL_H
