// The batch form: one call per line of a file, every module kept loaded, so
// that their caches live from line to line.
#ifndef QZRUN_BATCH_H
#define QZRUN_BATCH_H

#include <string>

#include "call.h"

namespace qzrun {

// Runs every call line of the batch file at path ("-": standard input) in
// the session and returns the worst status of its lines. Relative paths of
// a file's lines are taken from the file's folder. Throws UsageError when
// the file cannot be opened or read.
Status runBatchFile(Session& session, const std::string& path);

}  // namespace qzrun

#endif  // QZRUN_BATCH_H
