// A library planted in the folder a program runs in, under the name of one
// the program needs. Loading it leaves a marker there and ends the program,
// so a test sees the load however far the program would have got.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void planted() {
  const int marker = open("planted-library-loaded", O_WRONLY | O_CREAT, 0644);
  if (marker >= 0) close(marker);
  std::abort();
}

}  // namespace
