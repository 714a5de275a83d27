// Files for qzrun's inputs and outputs: one FILE wrapper, the extension of a
// path, and writing a result whole or not at all. Failures are FileErrors:
// the file and the system's reason.
#ifndef QZRUN_FILES_H
#define QZRUN_FILES_H

#include <cstddef>
#include <cstdio>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qzrun {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
// A stdio file closed on every path; release() it to fclose it yourself
// and see a failed final write.
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Standard input as a stream, read straight from its descriptor, made on
// first use: std::cin would have every start of qzrun construct the eight
// standard streams (<iostream>), which only a batch or a list read from
// standard input needs. Nothing else in qzrun reads standard input.
std::istream& standardInput();

// What a file of this st_mode is, for a message: "a folder", "a pipe", ...
const char* fileKind(unsigned mode);

// Reads bytes at offset of the open file fd with pread, again after an
// interruption, until all are in: 0, or the system's errno, or -1 when the
// file ends first. An offset the system's file offsets cannot reach is
// EFBIG, never a wrapped one.
int readFully(int fd, void* data, std::size_t bytes, unsigned long long offset) noexcept;

// A file written in few, large writes straight from the caller's memory,
// with no stdio buffer between. Data is handed to the disk as it is written
// (the system starts writing it back at once), so the sync that completes
// a result waits for the last stretch only. A failure is kept, not thrown,
// so that a writer called back from a C library can return an error code;
// check() turns it into a FileError.
class OutputFile {
 public:
  // Creates the file, or empties one that is there; a FileError when the
  // system refuses.
  explicit OutputFile(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes bytes at offset; false, with the reason kept, when the system
  // refuses or an earlier write failed.
  bool writeAt(const void* data, std::size_t bytes, unsigned long long offset) noexcept;
  // Bytes at offset, for a writer that reads back what it wrote; false on
  // failure, as for writeAt.
  bool readAt(void* data, std::size_t bytes, unsigned long long offset) noexcept;
  // Throws the kept failure, if any, as a FileError.
  void check() const;
  // Closes the file and throws a failure, the close's own included.
  void close();

 private:
  std::string path_;
  int fd_ = -1;
  int error_ = 0;
  unsigned long long unsynced_ = 0;  // written since writeback was last started
};

// The extension of the last component of a path, in lower case, with its
// dot (".npy"), or "": "a.d/x" has none.
std::string extensionOf(const std::string& path);

// The file a result for path would land in: path itself, or the file a
// symbolic link at path leads to. A link in a sticky folder that anyone may
// write to (such as /tmp) is followed only when it belongs to that folder's
// owner or to us, as the kernel's protected-symlinks rule has it. Throws
// FileError, saying why, unless that file is a regular file or absent, and
// its folder exists and can be written to.
std::string outputTarget(const std::string& path);

// One file however its name is spelt: the absolute path with every "." and
// ".." and every symbolic link resolved (for a file not there yet, its
// folder's resolved, with the name after it), and for a file that exists its
// device and inode, which show hard links too. Never throws for a missing
// file or folder: what can be resolved is.
struct FileIdentity {
  std::string path;
  bool exists = false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  bool same(const FileIdentity& other) const {
    return path == other.path ||
           (exists && other.exists && device == other.device && inode == other.inode);
  }
};
FileIdentity identityOf(const std::string& path);

// The part of a temporary file's name that says whose it is:
// ".qzrun-PID-HOST-", HOST a hash of this machine's name. A temporary is
// ".NAME" + mark + six random letters + the extension.
std::string temporaryMark(long pid);
std::string temporaryMark();  // this process's, or the one given below
// Marks this process's temporaries from now on as pid's: a map's worker
// names the map, which syncs and renames what the worker hands over, so
// that no other qzrun (a worker that takes over from one that died) takes
// a handed-over file for stale while the map holds it.
void markTemporariesAs(long pid);

// Whether a file name in a folder is a temporary of a qzrun on this machine
// whose process no longer lives: one that SIGKILL or a power cut left.
bool isStaleTemporary(const std::string& name);

// When a written result is brought to the disk.
//   each:  the file's data is synced, then it is renamed into place, then its
//          folder is synced, before the call that made it ends. After a power
//          cut every output is its old file or its complete new one, and
//          every output reported written is there.
//   end:   the file is renamed into place once written, and the file systems
//          written to are synced once, before qzrun exits. A power cut before
//          that may leave an output of this run missing, empty or partial.
//   never: no sync; the system writes the data back in its own time.
//   handOver: a map's worker under each: the file is written whole and left
//          in its temporary, for the map to sync and rename (see takeHandedOver).
enum class SyncPolicy { each, end, never, handOver };

// The policy for the results written from now on (each until set).
void setSyncPolicy(SyncPolicy policy);
SyncPolicy syncPolicy();
// The policy a word of --sync names, or false for an unknown word.
bool syncPolicyNamed(const std::string& word, SyncPolicy& policy);
const char* syncPolicyName(SyncPolicy policy);

// The system calls that put a written result in place, apart so that a test
// can see their order. Each returns 0 or the system's errno.
class PlacingCalls {
 public:
  virtual ~PlacingCalls() = default;
  virtual int syncFile(const std::string& path);
  virtual int renameFile(const std::string& from, const std::string& to);
  virtual int syncFolder(const std::string& folder);
  virtual int syncFileSystem(const std::string& folder);
};
// Whether a folder sync's error says that the folder cannot be synced at
// all (its file system has no such sync, or the folder may not be opened
// for reading) rather than that a sync failed: a rename there is as durable
// as its file system makes it, and no error.
bool folderSyncUnsupported(int error);
// Why a result renamed over its target is still a failed write: the sync of
// its folder failed with error, so a power cut may bring the old file back.
// Follows "cannot write: ".
std::string folderSyncFailure(int error);

// The calls writeWhole and finishOutputs use from now on (nullptr: the
// system's own); returns the ones used before.
PlacingCalls* usePlacingCalls(PlacingCalls* calls);
// The calls in use, for the map's own placing of its workers' results.
PlacingCalls& placingCalls();

// A result written under the handOver policy: whole in its temporary file,
// no longer removed by this process, to be synced and renamed over target
// by the one it is handed to.
struct HandedOver {
  std::string temporary;
  std::string target;
};
// The result writeWhole last handed over, taken; empty when there is none.
std::optional<HandedOver> takeHandedOver();

// Notes an output a result is written to by someone else (a map's worker),
// for finishOutputs to sync the file system of the folder it lands in: the
// one a symbolic link at the output, or in its folders, leads to.
void noteWrittenOutput(const std::string& output);

// Under the end policy, syncs each file system written to since the last
// call (one sync for each), and returns a message for each that failed;
// nothing to do, and no message, under the others.
std::vector<std::string> finishOutputs();

// Writes path whole or not at all. write fills a new temporary file in the
// target's folder (its name ends in path's extension, so a writer that goes
// by the extension picks the same format); the file is then renamed over the
// target, synced as the sync policy says (see SyncPolicy). When write throws or the file cannot be
// completed, the temporary file is removed and a file already at path is
// left as it was. A writer's FileError about the temporary file is thrown
// again for path. A signal that ends qzrun (SIGINT, SIGTERM, SIGHUP) removes
// the temporary file too; one left by SIGKILL or a crash is removed by the
// next write into that folder (see isStaleTemporary). A new file gets the
// usual permissions (0666 less the umask), a replaced one keeps its own (and
// its owner, where the system allows).
void writeWhole(const std::string& path, const std::function<void(const std::string&)>& write);

}  // namespace qzrun

#endif  // QZRUN_FILES_H
