// Test support for the Highway code: a test body run once per processor
// target compiled in that this machine has, with Highway's run-time dispatch
// forced to it, in this process and in every module it loads (they share
// Highway's choice). Tests that include it link qz::simd.
#ifndef QZ_TESTS_EVERYTARGET_H
#define QZ_TESTS_EVERYTARGET_H

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cstdint>
#include <string>

namespace qztest {

template <class Body>
void onEveryTarget(const Body& body) {
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    SCOPED_TRACE(std::string("target ") + hwy::TargetName(target));
    hwy::SetSupportedTargetsForTest(target);
    body();
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace qztest

#endif  // QZ_TESTS_EVERYTARGET_H
