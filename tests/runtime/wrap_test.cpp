// Arrays over the caller's memory (wrapArray), and calls of different
// modules from different threads at once, each with its own call frame.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "moduletest.h"
#include "qzembed/embedding.h"

namespace {

using qztest::modulePath;
using qztest::scalar;
using qztest::succeeded;
using qztest::valuesOf;

TEST(WrapArray, AModuleReadsTheCallersMemoryAndLeavesItToTheCaller) {
  qz::Module lutquot(modulePath("lutquot"));
  std::vector<std::uint16_t> pixels(6 * 7);
  std::iota(pixels.begin(), pixels.end(), 100);
  const std::vector<std::uint16_t> before = pixels;
  const std::size_t live = qz::liveArrayCount();
  {
    qz::ArrayPtr image = qz::wrapArray(qzUINT16_CLASS, {6, 7}, pixels.data());
    EXPECT_EQ(qzGetData(image.get()), pixels.data());
    EXPECT_EQ(qz::dimsOf(image.get()), (std::vector<qzSize64>{6, 7}));
    EXPECT_EQ(qz::liveArrayCount(), live + 1);
    qz::ArrayPtr factor = scalar(2.0);
    const qz::CallResult outcome = lutquot.call({image.get(), factor.get()});
    ASSERT_TRUE(succeeded(outcome));
    std::vector<std::uint16_t> expected;
    for (std::uint16_t v : before) expected.push_back(static_cast<std::uint16_t>((v + 1) / 2));
    EXPECT_EQ(valuesOf<std::uint16_t>(outcome.result.get()), expected);
  }
  // Freed without touching the caller's buffer, which the sanitizers would
  // report as a bad free.
  EXPECT_EQ(pixels, before);
  EXPECT_EQ(qz::liveArrayCount(), live);
}

TEST(WrapArray, ComplexTakesBothPartsAndMissingDataIsRefused) {
  std::vector<double> real{1, 2, 3};
  std::vector<double> imag{4, 5, 6};
  qz::ArrayPtr wrapped = qz::wrapArray(qzDOUBLE_CLASS, {3}, real.data(), imag.data());
  EXPECT_TRUE(qzIsComplex(wrapped.get()));
  EXPECT_EQ(qz::dimsOf(wrapped.get()), (std::vector<qzSize64>{3, 1}));
  EXPECT_EQ(qz::imagOf<double>(wrapped.get()), imag.data());
  try {
    qz::wrapArray(qzDOUBLE_CLASS, {3}, nullptr);
    FAIL() << "null data accepted";
  } catch (const qz::HostError& error) {
    EXPECT_EQ(error.identifier(), "qz:createArray:nullData");
  }
  EXPECT_THROW(qz::wrapArray(qzCELL_CLASS, {3}, real.data()), qz::HostError);
}

// Each thread calls its own module: one whose every call warns (a complex
// image) and one that never does. Frames shared between the threads would
// hand warnings, or the arrays a call made, to the other thread's call.
TEST(CallFrames, CallsOfDifferentModulesOnTwoThreadsKeepTheirOwn) {
  qz::Module lutquot(modulePath("lutquot"));
  qz::Module lutprod(modulePath("lutprod"));
  const std::size_t live = qz::liveArrayCount();
  auto work = [](qz::Module& module, bool complex, std::uint16_t value, int& failures) {
    qz::ArrayPtr image = qz::makeArray(qzUINT16_CLASS, {33, 17}, complex ? qzCOMPLEX : qzREAL);
    std::uint16_t* data = qz::dataOf<std::uint16_t>(image.get());
    std::fill(data, data + 33 * 17, value);
    qz::ArrayPtr factor = scalar(2.0);
    for (int i = 0; i < 3000; ++i) {
      const qz::CallResult outcome = module.call({image.get(), factor.get()});
      const std::vector<std::string> warnings =
          complex ? std::vector<std::string>{"Ignoring imaginary part of input."}
                  : std::vector<std::string>{};
      const std::uint16_t expected = complex ? (value + 1) / 2 : value * 2;
      if (!outcome.ok || outcome.warnings != warnings ||
          valuesOf<std::uint16_t>(outcome.result.get()) !=
              std::vector<std::uint16_t>(33 * 17, expected)) {
        ++failures;
      }
    }
  };
  int quotFailures = 0;
  int prodFailures = 0;
  std::thread first([&] { work(lutquot, true, 901, quotFailures); });
  std::thread second([&] { work(lutprod, false, 77, prodFailures); });
  first.join();
  second.join();
  EXPECT_EQ(quotFailures, 0);
  EXPECT_EQ(prodFailures, 0);
  EXPECT_EQ(qz::liveArrayCount(), live);
}

}  // namespace
