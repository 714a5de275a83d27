// The one progress line of batches and maps.
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace qzrun {

ProgressLine::ProgressLine() : terminal_(isatty(STDERR_FILENO) != 0) {}

// Off a terminal this returns before shown_ is set, so clear() prints nothing there either and no
// escape codes reach a redirected standard error.
void ProgressLine::show(std::size_t done, std::size_t total, const std::string& current) {
  if (!terminal_) return;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const std::string of = total > 0 ? "/" + std::to_string(total) : "";
  // The carriage return and erase-to-end sequence come first, so a shorter text leaves no tail of
  // a longer one.
  std::fprintf(stderr, "\r\033[K%zu%s  %.1f s  %s", done, of.c_str(), elapsed, current.c_str());
  std::fflush(stderr);
  shown_ = true;
}

void ProgressLine::clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  shown_ = false;
}

}  // namespace qzrun
