// Running one call: find and load the module, build its inputs, call it,
// keep or show its result, and report what happened.
#ifndef QZRUN_CALL_H
#define QZRUN_CALL_H

#include <optional>
#include <string>
#include <vector>

#include "modules.h"
#include "progress.h"
#include "report.h"
#include "write_options.h"

namespace qzrun {

// What lasts from one call to the next: how to report, and the modules
// found and loaded so far (with the search path they are found on).
struct Session {
  bool json = false;
  int numResults = 1;  // when a call does not say
  ModuleSet modules;
  // The folder relative paths of a call resolve against ("" the current
  // one): a batch file's own folder.
  std::string baseFolder;
  // A batch's progress on standard error, cleared before a call's own lines
  // are written.
  ProgressLine progress;
  // How TIFF outputs are compressed when a call does not say.
  Compression compression = Compression::none;
};

// Runs the call that the words (MODULE [ARG ...] [-o OUT] [--nargout N])
// describe and reports it. where starts every line the call prints
// ("jobs:3: "), line is the batch line. Returns the exit status the call
// earns.
Status runCall(Session& session, const std::vector<std::string>& words, const std::string& where,
               std::optional<long> line);

// Reports a batch line refused before it became a call (a NUL byte, an
// unclosed quote) as that call's usage error, in JSON or as text.
Status reportRefusedLine(Session& session, const std::string& message, const std::string& where,
                         long line);

}  // namespace qzrun

#endif  // QZRUN_CALL_H
