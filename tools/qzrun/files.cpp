// Opening files with the system's reason for a failure, and writing results
// through a temporary file, so that a failure never leaves part of a result
// and never damages a file that was there.
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <limits>
#include <set>
#include <vector>

#include "file_error.h"
#include "interruption.h"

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

// This machine and PID namespace, as eight hex digits of a hash of the
// machine's name and the namespace's identity: a folder shared over the
// network may hold temporaries of qzruns on other machines, and one shared
// by containers those of qzruns in other PID namespaces (with the same host
// name, often), whose process ids say nothing here. A process never changes
// its own PID namespace, so the mark is made once a process (a forked child
// makes its own). Empty when the namespace cannot be told (no /proc): no
// process id can then be judged, and nothing is swept.
struct OwnerMark {
  long pid = 0;
  std::string mark;
  bool known = false;
};

const OwnerMark& thisOwner() {
  static OwnerMark owner;
  const long pid = static_cast<long>(getpid());
  if (owner.pid == pid) return owner;
  std::string identity;
  struct utsname names {};
  if (uname(&names) == 0) identity = names.nodename;
  char pidNamespace[64] = "";
  const ssize_t got = readlink("/proc/self/ns/pid", pidNamespace, sizeof pidNamespace - 1);
  owner.known = got > 0;
  identity += "\n";
  identity += owner.known ? std::string(pidNamespace, static_cast<std::size_t>(got)) : "unknown";
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const char c : identity) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hash));
  owner.mark = text;
  owner.pid = pid;
  return owner;
}

const std::string& thisHost() { return thisOwner().mark; }

// Whether text holds count characters from from on, each a digit (or,
// with letters, a digit or an ASCII letter).
bool allOf(const std::string& text, std::size_t from, std::size_t count, bool letters) {
  if (from + count > text.size()) return false;
  for (std::size_t i = from; i < from + count; ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!(c >= '0' && c <= '9') && !(letters && letter)) return false;
  }
  return true;
}

SyncPolicy currentPolicy = SyncPolicy::each;

PlacingCalls systemCalls;
PlacingCalls* usedCalls = &systemCalls;

std::optional<HandedOver> handedOver;

// Whose process id the temporaries' names carry; 0: this process's.
long temporariesOwner = 0;

// Folders written to under the end policy, for one sync of each file
// system before qzrun exits.
std::set<std::string>& writtenFolders() {
  static std::set<std::string> folders;
  return folders;
}

// Removes the temporary file unless it was renamed, also when a signal ends
// qzrun, and ignores SIGXFSZ meanwhile, so that a file-size limit ends a
// write with an error (EFBIG) instead of ending qzrun with a partial file
// left behind. The file is created here, with its name held for the signal
// handler in the same uninterrupted stretch, so no signal can come between
// the two.
class Temporary {
 public:
  // A file beside target for path's result (path names it in messages).
  Temporary(const std::string& path, const std::string& target, const std::string& folder,
            const std::string& extension) {
    std::string name = folder + "/." + lastComponent(target).substr(0, 64) + temporaryMark() +
                       "XXXXXX" + extension;
    {
      Uninterrupted stretch;
      const int created = mkstemps(name.data(), static_cast<int>(extension.size()));
      if (created < 0) {
        writeError(path,
                   "cannot create a file in " + quotedPart(folder) + ": " + std::strerror(errno));
      }
      close(created);
      if (!name_.hold(name)) {
        unlink(name.c_str());
        writeError(path, "the folder's name is too long for a temporary file");
      }
    }
    path_ = std::move(name);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &previous_);
  }
  ~Temporary() {
    if (!renamed_) {
      Uninterrupted stretch;
      unlink(path_.c_str());
      name_.release();
    }
    sigaction(SIGXFSZ, &previous_, nullptr);
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  const std::string& path() const { return path_; }

  // Lets the file go, whole and unrenamed, to whoever puts it in place: it
  // is no longer removed here, on any path.
  void handOver() {
    Uninterrupted stretch;
    renamed_ = true;
    name_.release();
  }

  // Renames the file over target; a signal during the rename leaves either
  // the old file and no temporary, or the new file.
  int renameOver(const std::string& target) {
    Uninterrupted stretch;
    if (const int error = placingCalls().renameFile(path_, target)) return error;
    renamed_ = true;
    name_.release();
    return 0;
  }

 private:
  std::string path_;
  TemporaryName name_;
  struct sigaction previous_ {};
  bool renamed_ = false;
};

// Stale temporaries of this user, in folders qzrun writes to: each folder is
// looked at once a process.
void sweepOnce(const std::string& folder) {
  static std::set<std::string> swept;
  if (!swept.insert(folder).second) return;
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] != '.' || !isStaleTemporary(entry->d_name)) continue;
    const std::string path = folder + "/" + entry->d_name;
    struct stat status {};
    if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        status.st_uid == geteuid()) {
      unlink(path.c_str());
    }
  }
  closedir(directory);
}

// Whether a symbolic link is one the kernel itself would not follow for us
// (its protected-symlinks rule): in a sticky folder anyone may write to, a
// link owned neither by the folder's owner nor by us.
bool plantedLink(const std::string& link, const struct stat& linkStatus) {
  struct stat folder {};
  if (stat(folderOf(link).c_str(), &folder) != 0) return false;
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return shared && linkStatus.st_uid != folder.st_uid && linkStatus.st_uid != geteuid();
}

// Refuses, for path, a link that plantedLink calls planted anywhere on the
// way to folder: its components are followed one at a time, as the kernel
// follows them, so that a link to a folder planted in a shared folder
// (shared/planted/out.tif) never leads a result elsewhere. A component
// that is not there ends the walk; the folder's own check says so.
void checkFoldersOnTheWay(const std::string& path, const std::string& folder) {
  std::vector<std::string> pending;  // the components still to follow, the next one last
  const auto push = [&](const std::string& route) {
    std::vector<std::string> parts;
    for (std::size_t from = 0; from <= route.size();) {
      const std::size_t slash = std::min(route.find('/', from), route.size());
      parts.push_back(route.substr(from, slash - from));
      from = slash + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  std::string at = "/";  // followed so far: a folder, no link in it
  if (folder.empty() || folder.front() != '/') {
    std::error_code error;
    at = std::filesystem::current_path(error).string();
    if (error) return;
  }
  push(folder);
  for (int links = 0; !pending.empty();) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at = folderOf(at);
      continue;
    }
    const std::string next = at == "/" ? "/" + part : at + "/" + part;
    struct stat status {};
    if (lstat(next.c_str(), &status) != 0) return;
    if (!S_ISLNK(status.st_mode)) {
      at = next;
      continue;
    }
    if (++links > maxLinks) writeError(path, "too many levels of symbolic links");
    if (plantedLink(next, status)) {
      writeError(path, quotedPart(next) + " is a symbolic link in the shared folder " +
                           quotedPart(at) + " owned by another user (uid " +
                           std::to_string(status.st_uid) + "); such links are not followed");
    }
    // Absolute, a relative target put after the link's folder (itself
    // absolute): followed from the root again.
    at = "/";
    push(linkTarget(next, static_cast<std::size_t>(status.st_size), path));
  }
}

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

// A replaced file keeps its permissions and, where the system lets us (as
// root, or for a group we are in), its owner and group; never a
// set-user-ID, set-group-ID or sticky bit, which new data must not inherit.
void keepOwnerAndMode(const std::string& file, const std::string& target) {
  struct stat existing {};
  if (stat(target.c_str(), &existing) == 0) {
    if (chown(file.c_str(), existing.st_uid, existing.st_gid) != 0 &&
        chown(file.c_str(), static_cast<uid_t>(-1), existing.st_gid) != 0) {
      // The file becomes ours: the system allows no other owner.
    }
    chmod(file.c_str(), existing.st_mode & 0777);
  } else {
    chmod(file.c_str(), newFileMode());
  }
}

// The one step that puts a complete temporary file in place, as the sync
// policy says. Under each, the data reaches the disk before the name does,
// so the name never points at data a crash could still lose (and a full
// disk can show up here), and the folder is synced after the rename so the
// new name is on the disk too. A folder that cannot be synced at all is no
// error; a folder sync that fails is, as the result reported written would
// otherwise be one a power cut can still undo.
void putInPlace(Temporary& temporary, const std::string& path, const std::string& target,
                const std::string& folder) {
  const SyncPolicy policy = currentPolicy;
  if (policy == SyncPolicy::handOver) {
    handedOver = HandedOver{temporary.path(), target};
    temporary.handOver();
    return;
  }
  if (policy == SyncPolicy::each) {
    if (const int error = placingCalls().syncFile(temporary.path())) {
      writeError(path, std::strerror(error));
    }
  }
  if (const int error = temporary.renameOver(target)) writeError(path, std::strerror(error));
  if (policy == SyncPolicy::each) {
    const int error = placingCalls().syncFolder(folder);
    if (error != 0 && !folderSyncUnsupported(error)) writeError(path, folderSyncFailure(error));
  } else if (policy == SyncPolicy::end) {
    writtenFolders().insert(folder);
  }
}

}  // namespace

int PlacingCalls::syncFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int synced = fsync(fd);
  const int error = errno;
  close(fd);
  return synced == 0 ? 0 : error;
}

int PlacingCalls::renameFile(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

namespace {

// Opens the folder, runs one sync call on it and closes it: the call's error
// number, or 0.
int syncThroughFolder(const std::string& folder, int (*sync)(int)) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int synced = sync(fd);
  const int error = errno;
  close(fd);
  return synced == 0 ? 0 : error;
}

}  // namespace

int PlacingCalls::syncFolder(const std::string& folder) { return syncThroughFolder(folder, fsync); }

int PlacingCalls::syncFileSystem(const std::string& folder) {
  return syncThroughFolder(folder, syncfs);
}

bool folderSyncUnsupported(int error) {
  // ENOTSUP is EOPNOTSUPP here.
  return error == EINVAL || error == ENOTSUP || error == EACCES || error == EPERM;
}

std::string folderSyncFailure(int error) {
  return std::string("the new file is in place, but its folder's sync failed (") +
         std::strerror(error) + "): a power cut may yet bring the old file back";
}

PlacingCalls& placingCalls() { return *usedCalls; }

std::optional<HandedOver> takeHandedOver() {
  std::optional<HandedOver> taken;
  taken.swap(handedOver);
  return taken;
}

PlacingCalls* usePlacingCalls(PlacingCalls* calls) {
  PlacingCalls* previous = usedCalls == &systemCalls ? nullptr : usedCalls;
  usedCalls = calls != nullptr ? calls : &systemCalls;
  return previous;
}

void setSyncPolicy(SyncPolicy policy) { currentPolicy = policy; }
SyncPolicy syncPolicy() { return currentPolicy; }

bool syncPolicyNamed(const std::string& word, SyncPolicy& policy) {
  for (const SyncPolicy each :
       {SyncPolicy::each, SyncPolicy::end, SyncPolicy::never, SyncPolicy::handOver}) {
    if (word == syncPolicyName(each)) {
      policy = each;
      return true;
    }
  }
  return false;
}

const char* syncPolicyName(SyncPolicy policy) {
  switch (policy) {
    case SyncPolicy::each: return "each";
    case SyncPolicy::end: return "end";
    case SyncPolicy::never: return "never";
    case SyncPolicy::handOver: return "hand-over";
  }
  return "each";
}

void noteWrittenOutput(const std::string& output) {
  // The result is renamed where a link at the output (or in its folders)
  // leads: that folder's file system is the one to sync.
  writtenFolders().insert(folderOf(identityOf(output).path));
}

std::vector<std::string> finishOutputs() {
  std::vector<std::string> failures;
  if (currentPolicy != SyncPolicy::end) return failures;
  // One sync for each file system: folders on one device share it.
  std::set<unsigned long long> synced;
  for (const std::string& folder : writtenFolders()) {
    struct stat status {};
    if (stat(folder.c_str(), &status) == 0 &&
        !synced.insert(static_cast<unsigned long long>(status.st_dev)).second) {
      continue;
    }
    if (const int error = placingCalls().syncFileSystem(folder)) {
      failures.push_back("the results written in " + quotedPart(folder) +
                         " may not have reached the disk: " + std::strerror(error));
    }
  }
  writtenFolders().clear();
  return failures;
}

FileIdentity identityOf(const std::string& path) {
  namespace fs = std::filesystem;
  // Links at the name itself are followed by hand, so a link to a file not
  // there yet still names that file.
  std::string target = path;
  for (int links = 0; links < maxLinks; ++links) {
    struct stat status {};
    if (lstat(target.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) break;
    std::vector<char> buffer(static_cast<std::size_t>(status.st_size) + 2);
    const ssize_t got = readlink(target.c_str(), buffer.data(), buffer.size());
    if (got <= 0 || static_cast<std::size_t>(got) == buffer.size()) break;
    const std::string to(buffer.data(), static_cast<std::size_t>(got));
    target = to.front() == '/' ? to : folderOf(target) + "/" + to;
  }
  FileIdentity identity;
  std::error_code error;
  const std::string name = lastComponent(target);
  fs::path resolved;
  if (name.empty() || name == "." || name == "..") {
    resolved = fs::weakly_canonical(fs::absolute(target, error), error);
  } else {
    resolved = fs::weakly_canonical(fs::absolute(folderOf(target), error), error) / name;
  }
  if (error) {
    std::error_code ignored;
    resolved = fs::absolute(target, ignored).lexically_normal();
  }
  identity.path = resolved.string();
  struct stat status {};
  if (stat(target.c_str(), &status) == 0) {
    identity.exists = true;
    identity.device = static_cast<unsigned long long>(status.st_dev);
    identity.inode = static_cast<unsigned long long>(status.st_ino);
  }
  return identity;
}

std::string temporaryMark(long pid) {
  return ".qzrun-" + std::to_string(pid) + "-" + thisHost() + "-";
}

std::string temporaryMark() {
  return temporaryMark(temporariesOwner != 0 ? temporariesOwner : static_cast<long>(getpid()));
}

void markTemporariesAs(long pid) { temporariesOwner = pid; }

bool isStaleTemporary(const std::string& name) {
  const std::string lead = ".qzrun-";
  const std::size_t at = name.rfind(lead);
  if (name.empty() || name.front() != '.' || at == std::string::npos || at == 0) return false;
  std::size_t i = at + lead.size();
  const std::size_t digits = name.find('-', i);
  if (digits == std::string::npos || digits == i || digits - i > 9 ||
      !allOf(name, i, digits - i, false)) {
    return false;
  }
  const long pid = std::stol(name.substr(i, digits - i));
  i = digits + 1;
  if (name.compare(i, thisHost().size(), thisHost()) != 0) return false;
  i += thisHost().size();
  if (i >= name.size() || name[i] != '-' || !allOf(name, i + 1, 6, true)) return false;
  i += 7;
  // What mkstemps left: nothing more, or the extension, one dot and no other.
  if (i != name.size() &&
      (name[i] != '.' || name.find_first_of("./", i + 1) != std::string::npos)) {
    return false;
  }
  if (pid <= 0 || pid == static_cast<long>(getpid()) || !thisOwner().known) return false;
  // A process that still lives may be a qzrun writing that file now.
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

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

std::istream& standardInput() {
  // Over the descriptor, which it leaves open; stdio's buffer of stdin is
  // never filled, since nothing reads it.
  static __gnu_cxx::stdio_filebuf<char> buffer(stdin, std::ios::in);
  static std::istream input(&buffer);
  return input;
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
      if (plantedLink(target, status)) {
        writeError(path, quotedPart(target) + " is a symbolic link in the shared folder " +
                             quotedPart(folderOf(target)) + " owned by another user (uid " +
                             std::to_string(status.st_uid) + "); such links are not followed");
      }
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
  checkFoldersOnTheWay(path, folder);
  struct stat status {};
  if (stat(folder.c_str(), &status) != 0) {
    if (errno == ENOENT) writeError(path, "the folder " + quotedPart(folder) + " does not exist");
    writeError(path, std::strerror(errno));
  }
  if (!S_ISDIR(status.st_mode)) writeError(path, quotedPart(folder) + " is not a folder");
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    writeError(path, "the folder " + quotedPart(folder) + " is not writable (" +
                         std::strerror(errno) + ")");
  }
  return target;
}

void writeWhole(const std::string& path, const std::function<void(const std::string&)>& write) {
  const std::string target = outputTarget(path);
  const std::string folder = folderOf(target);
  sweepOnce(folder);
  // Hidden, beside the target (a rename never crosses file systems), short
  // enough for any name limit, and ending in path's extension.
  Temporary temporary(path, target, folder, extensionOf(path));

  try {
    write(temporary.path());
  } catch (const FileError& error) {
    // The writer saw the temporary file; the user asked for path.
    throw FileError(error.access(), path, error.reason());
  }

  keepOwnerAndMode(temporary.path(), target);
  putInPlace(temporary, path, target, folder);
}

}  // namespace qzrun
