// The worker pool: what QZ_NUM_THREADS gives, how a run of elements is cut
// into parts (every element in exactly one part, boundaries on the grain),
// and that a run does every task once, however runs follow one another.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "workers/pool.h"

namespace {

TEST(WorkerThreadCount, ComesFromTheSettingOrTheAvailableCores) {
  const unsigned cores = std::min(workers::availableCores(), workers::maxThreads);
  ASSERT_GE(cores, 1u);
  const struct {
    const char* setting;
    unsigned expected;
  } rows[] = {
      {nullptr, cores}, {"", cores},  {"1", 1},
      {"4", 4},         {"0", cores}, {"-2", cores},
      {"3x", cores},    {"x", cores}, {"100000", workers::maxThreads},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setting == nullptr ? "unset" : row.setting);
    EXPECT_EQ(workers::threadCountFrom(row.setting), row.expected);
  }
}

struct SplitRow {
  const char* name;
  std::uint64_t total;
  std::uint64_t minPart;
  unsigned threads;
  unsigned parts;
};

void PrintTo(const SplitRow& row, std::ostream* out) { *out << row.name; }

class WorkerSplit : public ::testing::TestWithParam<SplitRow> {};

TEST_P(WorkerSplit, CoversEveryElementOnceOnGrainBoundaries) {
  const SplitRow& row = GetParam();
  const workers::Parts split = workers::splitFor(row.total, row.minPart, row.threads);
  ASSERT_EQ(split.count(), row.parts);
  EXPECT_EQ(split.begin(0), 0u);
  EXPECT_EQ(split.begin(split.count()), row.total);
  for (unsigned i = 0; i < split.count(); ++i) {
    SCOPED_TRACE("part " + std::to_string(i));
    const std::uint64_t first = split.begin(i);
    const std::uint64_t end = split.begin(i + 1);
    EXPECT_LE(first, end);
    if (i > 0) {
      EXPECT_EQ(first % workers::partGrain, 0u);
    }
    if (split.count() > 1) {
      EXPECT_GE(end - first, row.minPart - workers::partGrain);
    }
  }
}

// The part counts are worked out by hand: the run's total over minPart,
// at most four parts a thread on several threads, one on one.
INSTANTIATE_TEST_SUITE_P(
    Rows, WorkerSplit,
    ::testing::Values(SplitRow{"Empty", 0, 1000, 8, 1}, SplitRow{"One", 1, 1000, 8, 1},
                      SplitRow{"BelowTwoParts", 1999, 1000, 8, 1},
                      SplitRow{"TwoParts", 2000, 1000, 8, 2},
                      SplitRow{"ThreePartsWithARemainder", 3001, 1000, 8, 3},
                      SplitRow{"FourPartsAThread", 1000003, 1000, 8, 32},
                      SplitRow{"OnePartShortOfFourAThread", 31999, 1000, 8, 31},
                      SplitRow{"ExactlyFourAThread", 32000, 1000, 8, 32},
                      SplitRow{"OneElementPastFourAThread", 32001, 1000, 8, 32},
                      SplitRow{"TwoThreads", 1000003, 1000, 2, 8},
                      SplitRow{"OneThread", 1000003, 1000, 1, 1},
                      SplitRow{"NoThreadsCountsAsOne", 1000003, 1000, 0, 1},
                      SplitRow{"ShorterThanTheGrains", 130, 64, 4, 2},
                      SplitRow{"OddTotalManyThreads", 64 * 15 + 63, 64, 15, 15},
                      SplitRow{"MoreThreadsThanParts", 64 * 5, 64, 300, 5},
                      SplitRow{"ThreadsPastTheMost", 1u << 30, 64, 1000, workers::maxParts}),
    [](const ::testing::TestParamInfo<SplitRow>& row) { return row.param.name; });

// Splits run on a real pool, at sizes around where parts divide unevenly:
// every element is written exactly once, whichever thread takes which part.
TEST(WorkerPool, SplitRunsWriteEveryElementOnce) {
  for (unsigned threads : {2u, 4u, 7u}) {
    workers::Pool pool(threads);
    for (std::uint64_t total :
         {std::uint64_t{1}, std::uint64_t{63}, std::uint64_t{64}, std::uint64_t{65},
          std::uint64_t{64 * 28 - 1}, std::uint64_t{64 * 28}, std::uint64_t{64 * 28 + 1},
          std::uint64_t{100003}}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(total) + " elements");
      const workers::Parts split = workers::splitFor(total, 64, threads);
      std::vector<std::atomic<int>> writes(total);
      for (auto& w : writes) w.store(0);
      pool.run(static_cast<unsigned>(split.count()), [&](unsigned i) {
        for (std::uint64_t e = split.begin(i); e < split.end(i); ++e) writes[e].fetch_add(1);
      });
      std::uint64_t wrong = 0;
      for (const auto& w : writes) wrong += w.load() != 1;
      EXPECT_EQ(wrong, 0u);
    }
  }
}

// Many short runs back to back, of changing sizes: a worker that wakes late
// must not take a task of the next run, and none may be lost or done twice.
TEST(WorkerPool, EveryRunDoesEachTaskOnce) {
  workers::Pool pool(4);
  EXPECT_EQ(pool.size(), 4u);
  for (unsigned run = 0; run < 2000; ++run) {
    const unsigned count = 1 + run % 9;
    std::vector<std::atomic<int>> done(count);
    for (auto& d : done) d.store(0);
    // Now and then the workers have gone to sleep before the run starts.
    if (run % 100 == 0) std::this_thread::sleep_for(3 * workers::Pool::spinTime);
    pool.run(count, [&](unsigned i) { done[i].fetch_add(1); });
    for (unsigned i = 0; i < count; ++i) {
      ASSERT_EQ(done[i].load(), 1) << "run " << run << ", task " << i;
    }
  }
}

// The host's pool is shared by every thread of the process (two embedding
// threads calling two modules at once both clear blocks on it): runs
// started at once from several threads each do every one of their tasks
// once, and each returns.
TEST(WorkerPool, RunsFromSeveralThreadsAtOnceEachDoEveryTask) {
  workers::Pool pool(4);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (unsigned caller = 0; caller < 4; ++caller) {
    callers.emplace_back([&pool, &wrong, caller] {
      for (unsigned run = 0; run < 2000; ++run) {
        const unsigned count = 2 + (run + caller) % 7;
        std::vector<std::atomic<int>> done(count);
        for (auto& d : done) d.store(0);
        pool.run(count, [&](unsigned i) { done[i].fetch_add(1); });
        for (unsigned i = 0; i < count; ++i) {
          if (done[i].load() != 1) wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A task that outlasts the spin sends the caller to sleep once its own
// tasks are done; the worker that ends the task must wake it.
TEST(WorkerPool, ACallerAsleepOnALongTaskIsWoken) {
  workers::Pool pool(2);
  for (int run = 0; run < 20; ++run) {
    std::atomic<int> done{0};
    const std::thread::id caller = std::this_thread::get_id();
    pool.run(2, [&](unsigned) {
      if (std::this_thread::get_id() != caller) {
        std::this_thread::sleep_for(5 * workers::Pool::spinTime);
      }
      done.fetch_add(1);
    });
    ASSERT_EQ(done.load(), 2) << "run " << run;
  }
}

TEST(WorkerPool, OneThreadRunsEverythingOnTheCaller) {
  workers::Pool pool(1);
  EXPECT_EQ(pool.size(), 1u);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::thread::id> ranOn(5);
  pool.run(5, [&](unsigned i) { ranOn[i] = std::this_thread::get_id(); });
  for (const std::thread::id& id : ranOn) EXPECT_EQ(id, caller);
}

}  // namespace
