// Loaded into a qzrun under test (LD_PRELOAD): the sync of every folder
// fails with the error number QZTEST_FAIL_FOLDER_SYNC gives, as it would on
// a disk that fails, or on a file system without folder syncs (EINVAL), to
// show how qzrun reports it. Syncs of files, and every sync without the
// variable, go to the system.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

extern "C" int fsync(int fd) {
  static const auto systemSync = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  const char* value = std::getenv("QZTEST_FAIL_FOLDER_SYNC");
  struct stat status {};
  if (value != nullptr && fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    errno = std::atoi(value);
    return -1;
  }
  return systemSync(fd);
}
