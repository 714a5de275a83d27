// Whole-file reading and writing for qzrun's inputs and outputs; failures
// are usage errors that name the file and the system's reason.
#ifndef QZRUN_FILES_H
#define QZRUN_FILES_H

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace qzrun {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
// A stdio file closed on every path; release() it to fclose it yourself
// and see a failed final write.
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The file opened with fopen's mode; throws UsageError naming the file and
// the system's reason.
FilePtr openFile(const std::string& path, const char* mode);

std::string readFile(const std::string& path);
// Writes the parts one after the other, so large data need not be joined
// into one buffer first.
void writeFile(const std::string& path, std::initializer_list<std::string_view> parts);

// The extension of a path in lower case, with its dot (".npy"), or "".
std::string extensionOf(const std::string& path);

}  // namespace qzrun

#endif  // QZRUN_FILES_H
