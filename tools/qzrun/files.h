// Files for qzrun's inputs and outputs: one FILE wrapper, the extension of a
// path, and writing a result whole or not at all. Failures are usage errors
// that name the file and the system's reason.
#ifndef QZRUN_FILES_H
#define QZRUN_FILES_H

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace qzrun {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
// A stdio file closed on every path; release() it to fclose it yourself
// and see a failed final write.
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// fopen's file, or a UsageError naming path and the system's reason.
FilePtr openFile(const std::string& path, const char* mode);

// What a file of this st_mode is, for a message: "a folder", "a pipe", ...
const char* fileKind(unsigned mode);

// The extension of the last component of a path, in lower case, with its
// dot (".npy"), or "": "a.d/x" has none.
std::string extensionOf(const std::string& path);

// The file a result for path would land in: path itself, or the file a
// symbolic link at path leads to. Throws UsageError, saying why, unless that
// file is a regular file or absent, and its folder exists and can be
// written to.
std::string outputTarget(const std::string& path);

// Writes path whole or not at all. write fills a new temporary file in the
// target's folder (its name ends in path's extension, so a writer that goes
// by the extension picks the same format); the file is then synced to disk
// and renamed over the target. When write throws or the file cannot be
// completed, the temporary file is removed and a file already at path is
// left as it was. The temporary file's name in a writer's message becomes
// path. A new file gets the usual permissions (0666 less the umask), a
// replaced one keeps its own (and its owner, where the system allows).
void writeWhole(const std::string& path, const std::function<void(const std::string&)>& write);

}  // namespace qzrun

#endif  // QZRUN_FILES_H
