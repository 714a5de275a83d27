// What qzrun does on SIGINT, SIGTERM and SIGHUP: the temporary files of
// results not yet complete are removed, the files that were there stay as
// they were, and qzrun ends as the signal would have ended it. The handler
// makes only async-signal-safe calls, on names kept in memory set aside
// before any signal can come.
#ifndef QZRUN_INTERRUPTION_H
#define QZRUN_INTERRUPTION_H

#include <string>

namespace qzrun {

// Installs the handlers; once is enough, more calls do nothing.
void catchInterruptions();

// From now on a signal ends nothing by itself: it is noted, and the
// returned descriptor becomes readable, so a loop waiting in poll wakes and
// finishes in its own time (the map form, which tells its workers and
// prints its summary). -1 when no pipe could be made: signals then end the
// process at once, as before.
int deferInterruptions();

// The signal received so far, or 0.
int interruption();

// Removes every temporary file registered, then ends the process by the
// signal, with its default action (a shell sees the process killed by it).
[[noreturn]] void endByInterruption(int signal);

// Where a batch is, for the line the handler prints: the batch's name
// (kept for the whole run) and the number of the line being run.
void noteBatch(const std::string& name);
void noteBatchLine(long line);

// The name of a temporary file, removed by the handler if a signal comes
// while the name is held. At most a few are held at once; a name that
// does not fit is refused (false), and the caller must not create the file.
class TemporaryName {
 public:
  TemporaryName() = default;
  ~TemporaryName() { release(); }
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;

  // Holds path, which must already exist and be ours to remove.
  bool hold(const std::string& path);
  // The file is no longer ours (renamed or removed): the handler leaves it.
  void release();

 private:
  int slot_ = -1;
};

// A stretch of code that a signal must not cut: creating a temporary and
// holding its name, or renaming it and letting the name go. A signal that
// comes meanwhile is acted on when the stretch ends (or at once, at its
// start, when one has already come).
class Uninterrupted {
 public:
  Uninterrupted();
  ~Uninterrupted();
  Uninterrupted(const Uninterrupted&) = delete;
  Uninterrupted& operator=(const Uninterrupted&) = delete;
};

}  // namespace qzrun

#endif  // QZRUN_INTERRUPTION_H
