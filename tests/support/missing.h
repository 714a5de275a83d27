// Tests that need something scripts/install-deps.sh installs (NumPy, a
// package of the build): where it is missing they skip on a developer's
// machine, saying what is missing, and fail under CI (CI=true), where the
// script has run, so that a test which never runs cannot pass for one that did.
#ifndef QZ_TESTS_MISSING_H
#define QZ_TESTS_MISSING_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace qztest {

inline bool underCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace qztest

// Ends the test: a skip, or under CI a failure; `what` names what is missing.
#define QZ_SKIP_FOR_MISSING(what)                                                  \
  do {                                                                             \
    if (::qztest::underCi()) {                                                     \
      FAIL() << (what) << " is missing: scripts/install-deps.sh installs it, so "  \
             << "under CI (CI=true) this test may not skip";                       \
    }                                                                              \
    GTEST_SKIP() << (what) << " is missing (scripts/install-deps.sh installs it)"; \
  } while (false)

#endif  // QZ_TESTS_MISSING_H
