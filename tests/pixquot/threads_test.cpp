// pixquot over worker threads, through the real loader: results bit for bit
// those of one thread for every class on both paths, at sizes around the
// split boundaries; and no thread outlives the module, which unloads and
// loads again cleanly after its threads have run.
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "moduletest.h"
#include "pixquottest.h"
#include "threadtest.h"

namespace {

using pixquot::DivisionClasses;
using qztest::succeeded;

// Around the calling thread's limit (twice the smallest part, 65536
// elements), splits into three parts with a remainder, and splits of more
// parts than threads (twelve on three threads, and past it with remainders).
const std::vector<qzSize64> sizes = {131071, 131072, 196613, 524287, 524288, 786437, 1048613};

struct Outcome {
  std::vector<unsigned char> bytes;
  std::vector<std::string> warnings;
};

using Outcomes = std::map<std::pair<int, qzSize64>, Outcome>;

// Every class at every size, with operands that reach zero divisors, ties
// and extremes, the same on every run.
Outcomes divideAll(qz::Module& module) {
  Outcomes outcomes;
  pixquot::forEachClass(DivisionClasses{}, [&](auto cls) {
    using Class = decltype(cls);
    using Operand = typename Class::operand;
    for (qzSize64 size : sizes) {
      std::mt19937_64 rng(size * 31 + Class::code);
      std::vector<Operand> a;
      std::vector<Operand> b;
      pixquottest::samplePairs(size, rng, a, b);
      qz::ArrayPtr dividend = qztest::arrayOf<Operand>(Class::code, {size, 1}, a);
      qz::ArrayPtr divisor = qztest::arrayOf<Operand>(Class::code, {size, 1}, b);
      qz::CallResult outcome = qztest::callModule(module, {dividend.get(), divisor.get()});
      EXPECT_TRUE(succeeded(outcome)) << qz::className(Class::code) << " " << size;
      if (!outcome.result) continue;
      const auto* data = static_cast<const unsigned char*>(qzGetData(outcome.result.get()));
      outcomes[{Class::code, size}] =
          Outcome{std::vector<unsigned char>(data, data + size * sizeof(typename Class::result)),
                  outcome.warnings};
    }
  });
  return outcomes;
}

class PixquotThreads : public ::testing::TestWithParam<const char*> {
 protected:
  void TearDown() override { qztest::restoreThreadSetting("SPRAX_OFFER"); }
};

TEST_P(PixquotThreads, GiveTheResultsOfOneThreadAndLeaveWithTheModule) {
  qz::setPoisonUninitialised(true);
  const std::string path = qztest::modulePath("pixquot");
  const char* offer = GetParam();
  const int threadsBefore = qztest::processThreads();

  Outcomes alone;
  {
    auto module = qztest::loadWithThreads(path, 1, "SPRAX_OFFER", offer);
    alone = divideAll(*module);
    EXPECT_EQ(qztest::processThreads(), threadsBefore) << "one thread started workers";
  }
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE("load " + std::to_string(load));
    auto module = qztest::loadWithThreads(path, 3, "SPRAX_OFFER", offer);
    const Outcomes split = divideAll(*module);
    EXPECT_EQ(qztest::processThreads(), threadsBefore + 2) << "the pool did not start";
    ASSERT_EQ(split.size(), alone.size());
    for (const auto& [key, outcome] : alone) {
      SCOPED_TRACE(std::string(qz::className(static_cast<qzClassID>(key.first))) + " " +
                   std::to_string(key.second));
      const Outcome& other = split.at(key);
      EXPECT_TRUE(outcome.bytes == other.bytes) << "results differ from one thread's";
      EXPECT_EQ(outcome.warnings, other.warnings);
    }
    module.reset();
    EXPECT_FALSE(qztest::stillLoaded(path)) << "the module stayed mapped";
    EXPECT_EQ(qztest::processThreads(), threadsBefore) << "a worker outlived the module";
  }
}

// The wrapper's image functions where it offers them, and the kernels alone.
INSTANTIATE_TEST_SUITE_P(Paths, PixquotThreads, ::testing::Values("all", "none"),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                           return std::string(row.param) == "all" ? "Accelerated" : "Kernels";
                         });

}  // namespace
