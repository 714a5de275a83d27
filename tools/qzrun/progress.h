// The progress line that a batch and a map keep on standard error when it is
// a terminal: calls done of the total, the time since the start, what runs
// now; redrawn in place, and cleared before anything else goes there.
#ifndef QZRUN_PROGRESS_H
#define QZRUN_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <string>

namespace qzrun {

class ProgressLine {
 public:
  // Shown only when standard error is a terminal; the time counts from here.
  ProgressLine();

  // "3/10  1.2 s  CURRENT" in place of the line before; total 0 when it is
  // not known ("3  1.2 s  CURRENT").
  void show(std::size_t done, std::size_t total, const std::string& current);
  // Removes the line, if it stands, so that other text starts on a clean line.
  void clear();

 private:
  bool terminal_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace qzrun

#endif  // QZRUN_PROGRESS_H
