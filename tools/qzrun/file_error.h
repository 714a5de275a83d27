// A file that cannot be read or written, reported as the file and the
// reason apart. Readers and writers throw it; the caller, which knows what
// the file was for (an argument, the output), words the message once, with
// fileMessage.
#ifndef QZRUN_FILE_ERROR_H
#define QZRUN_FILE_ERROR_H

#include <string>
#include <utility>

#include "usage_error.h"

namespace qzrun {

enum class FileAccess { read, write };

// The one wording of a file error: "ROLE 'NAME': REASON" for a file read,
// "ROLE 'NAME': cannot write: REASON" for one written. role says what the
// file is ("argument 2, file", "output"), name is the file as the user
// wrote it (with a page selector or a batch file's folder, where it has one),
// cut as quotedPart cuts a long word.
inline std::string fileMessage(const std::string& role, const std::string& name, FileAccess access,
                               const std::string& reason) {
  return role + " " + quotedPart(name) + ": " +
         (access == FileAccess::write ? "cannot write: " : "") + reason;
}

// A usage error, so it ends the call with exit status 2 wherever it is
// caught; what() is the message for a file that has no role ("file 'x.npy':
// not a .npy file").
class FileError : public UsageError {
 public:
  FileError(FileAccess access, std::string path, std::string reason)
      : UsageError(fileMessage("file", path, access, reason)),
        access_(access),
        path_(std::move(path)),
        reason_(std::move(reason)) {}

  FileAccess access() const { return access_; }
  // The file as the reader or writer opened it.
  const std::string& path() const { return path_; }
  // Why, in words that follow the file's name: "cannot open: No such file
  // or directory", "not a PNG file"; for a write, what follows "cannot
  // write: ".
  const std::string& reason() const { return reason_; }
  // The message for the file in the given role, named as the user wrote it.
  std::string message(const std::string& role, const std::string& name) const {
    return fileMessage(role, name, access_, reason_);
  }

 private:
  FileAccess access_;
  std::string path_;
  std::string reason_;
};

// A file that cannot be read, or cannot be read as what it claims to be.
[[noreturn]] inline void fileError(const std::string& path, const std::string& reason) {
  throw FileError(FileAccess::read, path, reason);
}
// A file that cannot be written; reason follows "cannot write: ".
[[noreturn]] inline void writeError(const std::string& path, const std::string& reason) {
  throw FileError(FileAccess::write, path, reason);
}

}  // namespace qzrun

#endif  // QZRUN_FILE_ERROR_H
