// Whole-file reading and writing for qzrun's inputs and outputs; failures
// are usage errors that name the file and the system's reason.
#ifndef QZRUN_FILES_H
#define QZRUN_FILES_H

#include <initializer_list>
#include <string>
#include <string_view>

namespace qzrun {

std::string readFile(const std::string& path);
// Writes the parts one after the other, so large data need not be joined
// into one buffer first.
void writeFile(const std::string& path, std::initializer_list<std::string_view> parts);

// The extension of a path in lower case, with its dot (".npy"), or "".
std::string extensionOf(const std::string& path);

}  // namespace qzrun

#endif  // QZRUN_FILES_H
