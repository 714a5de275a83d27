// Whole-file reading and writing through stdio, so the system's reason for
// a failure (errno) can be reported.
#include "files.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "usage_error.h"

namespace qzrun {
namespace {

[[noreturn]] void fileError(const char* what, const std::string& path, int error) {
  usageError(std::string("cannot ") + what + " '" + path + "': " + std::strerror(error));
}

}  // namespace

FilePtr openFile(const std::string& path, const char* mode) {
  FilePtr file(std::fopen(path.c_str(), mode));
  if (!file) fileError(mode[0] == 'r' ? "open" : "create", path, errno);
  return file;
}

std::string readFile(const std::string& path) {
  FilePtr file = openFile(path, "rb");
  // One read into a buffer of the file's size, then on to the end in
  // chunks, for a file that has no size (a pipe) or grew meanwhile.
  struct stat status {};
  std::string bytes;
  if (fstat(fileno(file.get()), &status) == 0 && S_ISREG(status.st_mode)) {
    bytes.resize(static_cast<std::size_t>(status.st_size));
  }
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file.get()));
  char chunk[1 << 16];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) {
    bytes.append(chunk, got);
  }
  if (std::ferror(file.get())) fileError("read", path, errno);
  return bytes;
}

void writeFile(const std::string& path, std::initializer_list<std::string_view> parts) {
  FilePtr file = openFile(path, "wb");
  for (const std::string_view part : parts) {
    if (std::fwrite(part.data(), 1, part.size(), file.get()) != part.size()) {
      fileError("write", path, errno);
    }
  }
  // Closing flushes; a full disk may show up only here.
  if (std::fclose(file.release()) != 0) fileError("write", path, errno);
}

std::string extensionOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = path.substr(dot);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

}  // namespace qzrun
