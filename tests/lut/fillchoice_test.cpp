// The table fills choose their target without Highway's library
// (simd/choice.h); here its answers are held to the library's own, which this
// test links: for every compiled target whether the processor runs it, and
// the copy chosen, which must be the one Highway's dispatch would choose, so
// that no rebuild runs a copy narrower than the processor could, nor one it
// cannot run.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cstdint>
#include <vector>

#include "lutscale/scalefill.h"
#include "simd/choice.h"

namespace {

TEST(FillChoice, TheProcessorRunsWhatHighwaySaysItRuns) {
  hwy::SetSupportedTargetsForTest(0);
  const std::int64_t supported = hwy::SupportedTargets();
  for (const auto& copy : lutscale::fillCopies<lutscale::Operation::divide>()) {
    if (copy.function == nullptr) continue;
    EXPECT_EQ(qzsimd::processorRuns(copy.target), (supported & copy.target) != 0)
        << hwy::TargetName(copy.target);
  }
}

TEST(FillChoice, TheBestCopyIsHighwaysChoice) {
  hwy::SetSupportedTargetsForTest(0);
  const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  for (const auto* copies : {&lutscale::fillCopies<lutscale::Operation::divide>(),
                             &lutscale::fillCopies<lutscale::Operation::multiply>()}) {
    EXPECT_EQ(qzsimd::bestCopy(*copies).target, targets.front())
        << "chose " << hwy::TargetName(qzsimd::bestCopy(*copies).target) << ", Highway "
        << hwy::TargetName(targets.front());
  }
}

}  // namespace
