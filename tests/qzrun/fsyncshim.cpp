// Loaded into a qzrun under test (LD_PRELOAD): its syncs as a test asks.
// QZTEST_FAIL_FOLDER_SYNC=ERRNO fails every folder's sync with that error
// number, as on a disk that fails, or on a file system without folder syncs
// (EINVAL); QZTEST_SLOW_FILE_SYNC_MS=N makes every file's sync take N ms
// longer, as on a slow disk. Every other sync goes to the system.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" int fsync(int fd) {
  static const auto systemSync = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  struct stat status {};
  if (fstat(fd, &status) == 0) {
    const char* fail = std::getenv("QZTEST_FAIL_FOLDER_SYNC");
    if (fail != nullptr && S_ISDIR(status.st_mode)) {
      errno = std::atoi(fail);
      return -1;
    }
    const char* slow = std::getenv("QZTEST_SLOW_FILE_SYNC_MS");
    if (slow != nullptr && S_ISREG(status.st_mode)) usleep(std::atoi(slow) * 1000);
  }
  return systemSync(fd);
}
