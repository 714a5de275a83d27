// What loading pixquot brings with it: the wrapper's answer to Highway's
// load-time timer question must be found before Highway's own, or every
// process that loads the module pays Highway's calibration again. The loader
// searches a module's libraries in the order a handle lookup does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "moduletest.h"

namespace {

TEST(PixquotLoad, FindsTheWrappersTimerResolutionBeforeHighways) {
  void* module = dlopen(qztest::modulePath("pixquot").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  void* found = dlsym(module, "_ZN3hwy8platform15TimerResolutionEv");
  ASSERT_NE(found, nullptr) << "the module loads no definition of it";
  Dl_info where{};
  ASSERT_NE(dladdr(found, &where), 0);
  EXPECT_NE(std::string(where.dli_fname).find("libsprax"), std::string::npos)
      << "found first in " << where.dli_fname;
  dlclose(module);
}

}  // namespace
