// Out of memory is an error of the call it happens in: every allocation of a
// call of each module failed in turn, through the host's hook and through
// operator new itself, ends as that call's "qz:outOfMemory" with every array
// it made freed and the modules' caches as they were; a module whose set-up at
// load runs out of memory leaves the process able to load it again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "host/qz.h"
#include "moduletest.h"

// operator new for this test program, which fails when told to: the Nth
// allocation from the moment it is armed throws, wherever it is made (the
// test, the host stand-in, a module), then it is disarmed.
namespace {

std::atomic<long> newsBeforeFailure{-1};

void failNewAfter(long count) { newsBeforeFailure.store(count); }
bool newFailurePending() { return newsBeforeFailure.load() >= 0; }

void* allocateOrFail(std::size_t size) {
  const long left = newsBeforeFailure.load(std::memory_order_relaxed);
  if (left == 0) {
    newsBeforeFailure.store(-1);
    throw std::bad_alloc();
  }
  if (left > 0) newsBeforeFailure.store(left - 1);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocateOrFail(size); }
void* operator new[](std::size_t size) { return allocateOrFail(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocateOrFail(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocateOrFail(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using qztest::scalar;
using qztest::succeeded;

const char* const oomIdentifier = "qz:outOfMemory";
const char* const oomMessage = "Out of memory.";

// The same outcome: status, texts, warnings, and a result of the same class,
// dimensions and bytes.
::testing::AssertionResult sameOutcome(const qz::CallResult& got, const qz::CallResult& expected) {
  if (got.ok != expected.ok || got.identifier != expected.identifier ||
      got.message != expected.message || got.warnings != expected.warnings) {
    return ::testing::AssertionFailure() << "got [" << got.identifier << "] \"" << got.message
                                         << "\" with " << got.warnings.size() << " warnings";
  }
  if (!got.result || !expected.result) {
    if (got.result || expected.result) return ::testing::AssertionFailure() << "result differs";
    return ::testing::AssertionSuccess();
  }
  const qzArray* a = got.result.get();
  const qzArray* b = expected.result.get();
  if (qzGetClassID(a) != qzGetClassID(b) || qz::dimsOf(a) != qz::dimsOf(b)) {
    return ::testing::AssertionFailure() << "result class or dimensions differ";
  }
  const std::size_t bytes = qzGetNumberOfElements_w64(a) * qzGetElementSize(a);
  if (bytes != 0 && std::memcmp(qzGetData(a), qzGetData(b), bytes) != 0) {
    return ::testing::AssertionFailure() << "result values differ";
  }
  return ::testing::AssertionSuccess();
}

qz::ArrayPtr image(std::vector<qzSize64> dims, qzComplexity complexity, std::uint32_t seed) {
  qz::ArrayPtr array = qz::makeArray(qzUINT16_CLASS, dims, complexity);
  auto* values = qz::dataOf<std::uint16_t>(array.get());
  const qzSize64 count = qzGetNumberOfElements_w64(array.get());
  for (qzSize64 i = 0; i < count; ++i) {
    values[i] = static_cast<std::uint16_t>((i * 2654435761u + seed) >> 7);
  }
  return array;
}

// One call under test and, for a module with cached tables, a call that needs
// other tables: after a failure both must still give what they gave before.
struct Calls {
  std::vector<qz::ArrayPtr> arrays;  // keeps the inputs alive
  std::vector<const qzArray*> tested;
  std::vector<const qzArray*> other;
  int numResults = 1;

  const qzArray* hold(qz::ArrayPtr array) {
    arrays.push_back(std::move(array));
    return arrays.back().get();
  }
};

struct CallCase {
  const char* name;
  const char* module;  // a module of the build, or a test module
  bool testModule;
  std::function<Calls()> make;
};

std::string pathOf(const CallCase& c) {
  return c.testModule ? qztest::testModulePath(c.module) : qztest::modulePath(c.module);
}

std::vector<CallCase> callCases() {
  std::vector<CallCase> cases;
#ifdef QZ_TEST_PIXQUOT
  cases.push_back({"pixquotLargeComplexUint16", "pixquot", false, [] {
                     Calls c;
                     const qzArray* a = c.hold(image({512, 512}, qzCOMPLEX, 1));
                     const qzArray* b = c.hold(image({512, 512}, qzREAL, 2));
                     c.tested = {a, b};
                     return c;
                   }});
  cases.push_back({"pixquotSmallDouble", "pixquot", false, [] {
                     Calls c;
                     const qzArray* a = c.hold(qztest::row({1, -2, 3, 0, 7}));
                     const qzArray* b = c.hold(qztest::row({2, 0, -3, 0, 0.5}));
                     c.tested = {a, b};
                     return c;
                   }});
  cases.push_back({"pixquotRefusesAClassMismatch", "pixquot", false, [] {
                     Calls c;
                     const qzArray* a = c.hold(image({4, 4}, qzREAL, 1));
                     const qzArray* b = c.hold(qztest::row({1, 2}));
                     c.tested = {a, b};
                     return c;
                   }});
#endif
  cases.push_back({"lutquotImage", "lutquot", false, [] {
                     Calls c;
                     const qzArray* im = c.hold(image({512, 512}, qzREAL, 3));
                     c.tested = {im, c.hold(scalar(3))};
                     c.other = {im, c.hold(scalar(5))};
                     return c;
                   }});
  cases.push_back({"lutprodComplexChannels", "lutprod", false, [] {
                     Calls c;
                     const qzArray* im = c.hold(image({256, 256, 3}, qzCOMPLEX, 4));
                     c.tested = {im, c.hold(qztest::row({1, 2, 0.5}))};
                     c.other = {im, c.hold(qztest::row({2, 2, 2}))};
                     return c;
                   }});
  cases.push_back({"lutcurveImage", "lutcurve", false, [] {
                     Calls c;
                     const qzArray* im = c.hold(image({300, 200}, qzREAL, 5));
                     const qzArray* low = c.hold(scalar(1000));
                     const qzArray* high = c.hold(scalar(60000));
                     const qzArray* outLow = c.hold(scalar(0));
                     const qzArray* outHigh = c.hold(scalar(65535));
                     c.tested = {im, low, high, outLow, outHigh, c.hold(scalar(0.5))};
                     c.other = {im, low, high, outLow, outHigh, c.hold(scalar(2))};
                     return c;
                   }});
  cases.push_back({"lutcurveChannels", "lutcurve", false, [] {
                     Calls c;
                     const qzArray* im = c.hold(image({64, 64, 3}, qzREAL, 6));
                     const qzArray* low = c.hold(qztest::row({0, 100, 200}));
                     const qzArray* high = c.hold(qztest::row({60000, 50000, 40000}));
                     const qzArray* outLow = c.hold(qztest::row({0, 0, 0}));
                     const qzArray* outHigh = c.hold(qztest::row({65535, 65535, 65535}));
                     c.tested = {im, low, high, outLow, outHigh, c.hold(qztest::row({1, 2, 3}))};
                     c.other = {im, low, high, outLow, outHigh, c.hold(qztest::row({3, 2, 1}))};
                     return c;
                   }});
  // Arrays the module creates and abandons, a second result, and warnings.
  cases.push_back({"probeAbandonsArrays", "probe64", true, [] {
                     Calls c;
                     c.tested = {c.hold(scalar(4))};
                     c.numResults = 2;
                     return c;
                   }});
  cases.push_back({"probeWarnsTwice", "probe32", true, [] {
                     Calls c;
                     c.tested = {c.hold(scalar(3))};
                     return c;
                   }});
  return cases;
}

// How an allocation is made to fail: the host's hook, or operator new.
struct Failer {
  const char* name;
  void (*arm)(long count);
  bool (*pending)();
};

const Failer hostHook{"hostHook", qz::failAllocationAfter, qz::allocationFailurePending};
const Failer operatorNew{"operatorNew", failNewAfter, newFailurePending};

struct SweepCase {
  CallCase call;
  Failer failer;
};

std::vector<SweepCase> sweepCases() {
  std::vector<SweepCase> cases;
  for (const Failer& failer : {hostHook, operatorNew}) {
    for (const CallCase& c : callCases()) cases.push_back({c, failer});
  }
  return cases;
}

void PrintTo(const SweepCase& row, std::ostream* os) {
  *os << row.failer.name << " " << row.call.name;
}

class FailEachAllocation : public ::testing::TestWithParam<SweepCase> {};

TEST_P(FailEachAllocation, EndsTheCallAsOutOfMemoryFreeingItsArraysAndKeepingTheCaches) {
  const CallCase& c = GetParam().call;
  const Failer& failer = GetParam().failer;
  qz::Module module(pathOf(c));
  const Calls calls = c.make();
  const qz::CallResult reference = module.call(calls.tested, calls.numResults);
  const qz::CallResult otherReference =
      module.call(calls.other.empty() ? calls.tested : calls.other, calls.numResults);

  long failures = 0;
  for (long n = 0; n < 1000; ++n) {
    const std::size_t live = qz::liveArrayCount();
    failer.arm(n);
    qz::CallResult outcome = module.call(calls.tested, calls.numResults);
    const bool failed = !failer.pending();
    failer.arm(-1);
    if (!failed) {
      // Every allocation of the call has failed once; this call made them all.
      EXPECT_TRUE(sameOutcome(outcome, reference));
      break;
    }
    ++failures;
    EXPECT_TRUE(qztest::failedWith(outcome, oomIdentifier, oomMessage)) << "allocation " << n;
    outcome = qz::CallResult();
    EXPECT_EQ(qz::liveArrayCount(), live) << "allocation " << n << " left arrays behind";
    EXPECT_TRUE(sameOutcome(module.call(calls.tested, calls.numResults), reference))
        << "after allocation " << n << " failed";
    if (!calls.other.empty()) {
      EXPECT_TRUE(sameOutcome(module.call(calls.other, calls.numResults), otherReference))
          << "after allocation " << n << " failed";
    }
  }
  // At least Module::call's lists and the result or the error text.
  EXPECT_GE(failures, 2) << "the call took memory fewer times than it must";
}

INSTANTIATE_TEST_SUITE_P(Modules, FailEachAllocation, ::testing::ValuesIn(sweepCases()),
                         [](const auto& testCase) {
                           return std::string(testCase.param.failer.name) + "_" +
                                  testCase.param.call.name;
                         });

TEST(OutOfMemory, AnArrayMadeOutsideACallIsTheHostErrorAndHoldsNothing) {
  const std::vector<qzSize64> small = {3, 4};
  const std::vector<qzSize64> large = {1024, 1024};
  for (const Failer& failer : {hostHook, operatorNew}) {
    for (const std::vector<qzSize64>* dims : {&small, &large}) {
      long failures = 0;
      for (long n = 0; n < 100; ++n) {
        const std::size_t live = qz::liveArrayCount();
        failer.arm(n);
        try {
          qz::ArrayPtr array = qz::makeArray(qzDOUBLE_CLASS, *dims, qzCOMPLEX);
          failer.arm(-1);
          break;
        } catch (const qz::HostError& error) {
          const bool failed = !failer.pending();
          failer.arm(-1);
          ASSERT_TRUE(failed) << error.identifier();
          EXPECT_EQ(error.identifier(), oomIdentifier);
          EXPECT_EQ(error.text(), oomMessage);
        }
        ++failures;
        EXPECT_EQ(qz::liveArrayCount(), live);
      }
      EXPECT_GE(failures, 3) << failer.name;
    }
  }
}

#ifdef QZ_TEST_PIXQUOT
// The wrapper library, and the Highway library under it, are linked into
// this program as a host links its maker's wrapper, so their initialisers
// (Highway's allocates) have run before main; an exception from one of them
// inside the loader could not be survived. Each allocation while pixquot
// loads fails in turn. Loading either fails as
// a LoadError or succeeds; a loaded module either divides or says it could
// not be set up; after it is unloaded, a new load divides again.
TEST(OutOfMemory, PixquotRunningOutOfMemoryWhileLoadingLeavesTheProcessUsable) {
  const std::string path = qztest::modulePath("pixquot");
  qz::ArrayPtr dividend = image({8, 8}, qzREAL, 7);
  qz::ArrayPtr divisor = image({8, 8}, qzREAL, 8);
  const std::vector<const qzArray*> inputs = {dividend.get(), divisor.get()};
  qz::CallResult reference = qz::Module(path).call(inputs);
  ASSERT_TRUE(succeeded(reference));

  bool sawEngineFailure = false;
  for (long n = 0; n < 1000; ++n) {
    bool failed = false;
    try {
      failNewAfter(n);
      qz::Module module(path);
      failed = !newFailurePending();
      failNewAfter(-1);
      qz::CallResult outcome = module.call(inputs);
      if (outcome.ok) {
        EXPECT_TRUE(sameOutcome(outcome, reference)) << "allocation " << n;
      } else {
        EXPECT_TRUE(
            qztest::failedWith(outcome, "Fotrel:pixquot:notLoaded",
                               "pixquot ran out of memory while it was loaded; load it again."))
            << "allocation " << n;
        sawEngineFailure = true;
      }
    } catch (const qz::LoadError& error) {
      failed = !newFailurePending();
      failNewAfter(-1);
      EXPECT_TRUE(failed) << error.what();
    }
    EXPECT_TRUE(sameOutcome(qz::Module(path).call(inputs), reference)) << "allocation " << n;
    if (!failed) break;
  }
  EXPECT_TRUE(sawEngineFailure) << "no failure reached the engine's set-up";
}
#endif

}  // namespace
