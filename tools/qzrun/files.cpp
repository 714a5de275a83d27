// Opening files with the system's reason for a failure, and writing results
// through a temporary file, so that a failure never leaves part of a result
// and never damages a file that was there.
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "file_error.h"

namespace qzrun {
namespace {

// Far more than any system resolves; a loop of links ends here.
constexpr int maxLinks = 40;

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string linkTarget(const std::string& link, std::size_t size, const std::string& path) {
  std::vector<char> buffer(size + 2);
  const ssize_t got = readlink(link.c_str(), buffer.data(), buffer.size());
  if (got < 0) writeError(path, std::strerror(errno));
  // readlink cuts a link that grew since lstat without a word.
  if (static_cast<std::size_t>(got) == buffer.size()) {
    writeError(path, "a symbolic link changed while it was followed");
  }
  const std::string to(buffer.data(), static_cast<std::size_t>(got));
  return !to.empty() && to.front() == '/' ? to : folderOf(link) + "/" + to;
}

// Removes the temporary file unless it was renamed, and ignores SIGXFSZ
// meanwhile, so that a file-size limit ends a write with an error (EFBIG)
// instead of ending qzrun with a partial file left behind.
class Temporary {
 public:
  explicit Temporary(std::string path) : path_(std::move(path)) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &previous_);
  }
  ~Temporary() {
    if (!renamed_) unlink(path_.c_str());
    sigaction(SIGXFSZ, &previous_, nullptr);
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  const std::string& path() const { return path_; }
  void renamed() { renamed_ = true; }

 private:
  std::string path_;
  struct sigaction previous_ {};
  bool renamed_ = false;
};

// Writeback of what a writer has written starts each time this much has
// collected: large enough that the disk gets long runs, small enough that
// the sync at the end has little left to wait for.
constexpr unsigned long long writebackBytes = 4ULL << 20;

// Whether bytes at offset lie within what the system's file offsets reach
// (a 32-bit build may have 2 GiB only).
bool reachable(std::size_t bytes, unsigned long long offset) {
  const auto most = static_cast<unsigned long long>(std::numeric_limits<off_t>::max());
  return offset <= most && bytes <= most - offset;
}

mode_t newFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path) {
  // Emptied only when it holds something: truncating an empty file would
  // have some file systems flush it at close, work the sync does anyway.
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) writeError(path, std::strerror(errno));
  struct stat status {};
  if (fstat(fd_, &status) != 0 || (status.st_size != 0 && ftruncate(fd_, 0) != 0)) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    writeError(path, std::strerror(error));
  }
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool OutputFile::writeAt(const void* data, std::size_t bytes, unsigned long long offset) noexcept {
  if (error_ != 0) return false;
  if (!reachable(bytes, offset)) {
    error_ = EFBIG;
    return false;
  }
  const auto* from = static_cast<const unsigned char*>(data);
  for (std::size_t done = 0; done < bytes;) {
    // A stretch at a time, so that writeback of one overlaps the copy of
    // the next.
    const std::size_t chunk = std::min<std::size_t>(bytes - done, writebackBytes);
    const ssize_t wrote = pwrite(fd_, from + done, chunk, static_cast<off_t>(offset + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      error_ = wrote < 0 ? errno : ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(wrote);
    unsynced_ += static_cast<std::size_t>(wrote);
    if (unsynced_ >= writebackBytes) {
      // Only a hint, which starts writeback and waits for none of it; where
      // the system has no such call, the sync does it all.
      sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
      unsynced_ = 0;
    }
  }
  return true;
}

bool OutputFile::readAt(void* data, std::size_t bytes, unsigned long long offset) noexcept {
  if (error_ != 0) return false;
  const int failure = readFully(fd_, data, bytes, offset);
  // Reading back what was written, the file cannot end first.
  if (failure != 0) error_ = failure < 0 ? EIO : failure;
  return failure == 0;
}

int readFully(int fd, void* data, std::size_t bytes, unsigned long long offset) noexcept {
  if (!reachable(bytes, offset)) return EFBIG;
  auto* to = static_cast<unsigned char*>(data);
  for (std::size_t done = 0; done < bytes;) {
    const ssize_t got = pread(fd, to + done, bytes - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return -1;
    done += static_cast<std::size_t>(got);
  }
  return 0;
}

void OutputFile::check() const {
  if (error_ != 0) writeError(path_, std::strerror(error_));
}

void OutputFile::close() {
  check();
  const int result = ::close(fd_);
  fd_ = -1;
  if (result != 0) writeError(path_, std::strerror(errno));
}

const char* fileKind(unsigned mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISREG(mode)) return "a regular file";
  return "a special file";
}

FilePtr openFile(const std::string& path, const char* mode) {
  FilePtr file(std::fopen(path.c_str(), mode));
  if (!file) fileError(path, std::string("cannot open: ") + std::strerror(errno));
  return file;
}

std::string extensionOf(const std::string& path) {
  const std::string name = lastComponent(path);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return "";
  std::string extension = name.substr(dot);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

std::string outputTarget(const std::string& path) {
  std::string target = path;
  for (int links = 0;; ++links) {
    struct stat status {};
    if (lstat(target.c_str(), &status) != 0) {
      if (errno != ENOENT) writeError(path, std::strerror(errno));
      break;  // a new file; its folder is checked below
    }
    if (S_ISLNK(status.st_mode)) {
      if (links == maxLinks) writeError(path, "too many levels of symbolic links");
      target = linkTarget(target, static_cast<std::size_t>(status.st_size), path);
      continue;
    }
    // Renaming over a device or a pipe would replace it with a file, and
    // writing into one is not a result kept: only regular files are written.
    if (!S_ISREG(status.st_mode)) {
      writeError(path, std::string("it is ") + fileKind(status.st_mode) +
                           "; results are written to regular files only");
    }
    // A file its owner made read-only is not replaced behind its back.
    if (access(target.c_str(), W_OK) != 0) writeError(path, std::strerror(errno));
    break;
  }
  const std::string folder = folderOf(target);
  struct stat status {};
  if (stat(folder.c_str(), &status) != 0) {
    if (errno == ENOENT) writeError(path, "the folder '" + folder + "' does not exist");
    writeError(path, std::strerror(errno));
  }
  if (!S_ISDIR(status.st_mode)) writeError(path, "'" + folder + "' is not a folder");
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    writeError(path, "the folder '" + folder + "' is not writable (" + std::strerror(errno) + ")");
  }
  return target;
}

void writeWhole(const std::string& path, const std::function<void(const std::string&)>& write) {
  const std::string target = outputTarget(path);
  const std::string folder = folderOf(target);
  const std::string extension = extensionOf(path);
  // Hidden, beside the target (a rename never crosses file systems), and
  // short enough for any name limit.
  std::string name = folder + "/." + lastComponent(target).substr(0, 64) + ".XXXXXX" + extension;
  const int created = mkstemps(name.data(), static_cast<int>(extension.size()));
  if (created < 0) {
    writeError(path, "cannot create a file in '" + folder + "': " + std::strerror(errno));
  }
  close(created);
  Temporary temporary(name);

  try {
    write(temporary.path());
  } catch (const FileError& error) {
    // The writer saw the temporary file; the user asked for path.
    throw FileError(error.access(), path, error.reason());
  }

  // Flushed to disk before the rename, so that the name never points at
  // data a crash could still lose; a full disk can show up only here.
  const int file = open(temporary.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) writeError(path, std::strerror(errno));
  const int synced = fsync(file);
  const int syncError = errno;
  close(file);
  if (synced != 0) writeError(path, std::strerror(syncError));

  // A replaced file keeps its permissions and, where the system lets us
  // (as root, or for a group we are in), its owner and group; never a
  // set-user-ID, set-group-ID or sticky bit, which new data must not inherit.
  struct stat existing {};
  if (stat(target.c_str(), &existing) == 0) {
    if (chown(temporary.path().c_str(), existing.st_uid, existing.st_gid) != 0 &&
        chown(temporary.path().c_str(), static_cast<uid_t>(-1), existing.st_gid) != 0) {
      // The file becomes ours: the system allows no other owner.
    }
    chmod(temporary.path().c_str(), existing.st_mode & 0777);
  } else {
    chmod(temporary.path().c_str(), newFileMode());
  }
  if (rename(temporary.path().c_str(), target.c_str()) != 0) {
    writeError(path, std::strerror(errno));
  }
  temporary.renamed();
  // The new name itself reaches the disk with the folder; the result is in
  // place either way, so a folder that cannot be synced is not an error.
  const int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    fsync(directory);
    close(directory);
  }
}

}  // namespace qzrun
