// Test support for modules that split work over threads: a module loaded
// with a given QZ_NUM_THREADS, the threads the process runs, and whether a
// module file is still mapped.
#ifndef QZ_TESTS_THREADTEST_H
#define QZ_TESTS_THREADTEST_H

#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "qzembed/embedding.h"

namespace qztest {

// The module at path, loaded with QZ_NUM_THREADS set to threads (and extra,
// a second variable, set too when given); the environment is restored after
// the load, since a module reads it at its first call. The module must not
// be loaded already, or it would keep the count it read before.
inline std::unique_ptr<qz::Module> loadWithThreads(const std::string& path, int threads,
                                                   const char* extraName = nullptr,
                                                   const char* extraValue = nullptr) {
  setenv("QZ_NUM_THREADS", std::to_string(threads).c_str(), 1);
  if (extraName != nullptr) setenv(extraName, extraValue, 1);
  return std::make_unique<qz::Module>(path);
}

inline void restoreThreadSetting(const char* extraName = nullptr) {
  unsetenv("QZ_NUM_THREADS");
  if (extraName != nullptr) unsetenv(extraName);
}

// The threads of this process now.
inline int processThreads() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

// Whether the module file is still mapped into the process.
inline bool stillLoaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

}  // namespace qztest

#endif  // QZ_TESTS_THREADTEST_H
