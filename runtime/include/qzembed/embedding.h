// The embedding API of the host stand-in: what qzrun, the tests and the
// benchmarks use to make arrays, load modules and call them. Modules never
// include this; they see only host/.
#ifndef QZEMBED_EMBEDDING_H
#define QZEMBED_EMBEDDING_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/qz.h"
#include "qzembed/classes.h"

namespace qz {

// A host error: what zubErrMsgTxt and zubErrMsgIdAndTxt raise. Inside a
// module call the call frame catches it; outside one it reaches the caller.
class QZ_API HostError : public std::exception {
 public:
  HostError(std::string identifier, std::string text);
  const char* what() const noexcept override;
  const std::string& identifier() const { return identifier_; }
  const std::string& text() const { return text_; }

 private:
  std::string identifier_;
  std::string text_;
};

// A module file that cannot be loaded or has no entry point.
class QZ_API LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct QZ_API ArrayDeleter {
  void operator()(qzArray* array) const;
};
// An array the caller owns.
using ArrayPtr = std::unique_ptr<qzArray, ArrayDeleter>;

// A new zero-filled array; throws HostError for a class the host cannot make,
// and qz:outOfMemory "Out of memory." when memory runs out.
QZ_API ArrayPtr makeArray(qzClassID classID, const std::vector<qzSize64>& dims,
                          qzComplexity complexity = qzREAL);

// An array over memory the caller owns: `real` (and `imag` for a complex
// array) must hold the dims' element count of the class, stay valid and
// unchanged in size until the array is freed, and are never freed by the
// host. Meant for inputs, which modules only read. Throws as makeArray does.
QZ_API ArrayPtr wrapArray(qzClassID classID, const std::vector<qzSize64>& dims, void* real,
                          void* imag = nullptr);

template <typename T>
T* dataOf(const qzArray* array) {
  return static_cast<T*>(qzGetData(array));
}
template <typename T>
T* imagOf(const qzArray* array) {
  return static_cast<T*>(qzGetImagData(array));
}
QZ_API std::vector<qzSize64> dimsOf(const qzArray* array);

// Fill every new uninitialised array with a byte pattern, so that a module
// which leaves an element unwritten is caught by comparing results.
QZ_API void setPoisonUninitialised(bool on);

// Arrays made and not yet freed, in and out of calls: a call that ends,
// however it ends, leaves this where it was plus the result it hands over.
QZ_API std::size_t liveArrayCount();

// Large array parts (256 KiB and more) are page-aligned blocks, 2 MiB-aligned
// from 2 MiB on, and a freed one is kept for the next array of a fitting size:
// at most 8 blocks and the limit in bytes (QZ_KEEP_FREED_MIB, 256 MiB by
// default; a block freed above it goes back at once), never so much that the
// process holds more than the most its arrays ever needed at once. The
// blocks kept go back to the system when libqz is unloaded, or at
// releaseCachedBlocks, which also forgets the most that was ever needed and
// reads the limit again.
struct QZ_API CachedBlocks {
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::size_t limit = 0;
};
QZ_API CachedBlocks cachedBlocks();
QZ_API void releaseCachedBlocks();

// The allocation-failure hook, for testing out of memory. After
// failAllocationAfter(n) the host's next n allocations succeed and the one
// after fails as if memory had run out; the hook then turns itself off. A
// negative n turns it off at once. An allocation here is each place the host
// takes memory: an array's record and dimension lists, each of its parts, its
// place on the list of the call in progress, a warning or error text it keeps,
// and the lists Module::call makes. Inside a call the failure ends that call
// with ok false, "qz:outOfMemory", "Out of memory."; outside one, makeArray
// throws that HostError. The count is process-wide: arm it right before the
// code under test, from the thread that calls the host.
//
//   for (long n = 0;; ++n) {
//     qz::failAllocationAfter(n);
//     qz::CallResult outcome = module.call(inputs);
//     const bool failed = !qz::allocationFailurePending();
//     qz::failAllocationAfter(-1);
//     if (!failed) break;  // every allocation of the call has failed once
//     // outcome: ok false, qz:outOfMemory; liveArrayCount() as before
//   }
QZ_API void failAllocationAfter(long count);
// True while the hook is armed and its failure has not happened yet.
QZ_API bool allocationFailurePending();

// What one call of a module gave.
struct QZ_API CallResult {
  bool ok = false;
  std::string identifier;             // of the error; empty on success
  std::string message;                // text of the error; empty on success
  std::vector<std::string> warnings;  // in the order the module issued them
  ArrayPtr result;                    // the first result slot; null after an error
};

// A loaded module. Its static state lives until the object is destroyed,
// which unloads the module and runs its exit handlers.
class QZ_API Module {
 public:
  // Throws LoadError when the file cannot be loaded or lacks zubFunction, or
  // memory runs out while loading it.
  explicit Module(const std::string& path);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Calls zubFunction with the inputs (which stay the caller's) and
  // numResults as the count of results requested. Throws nothing: every
  // failure, running out of memory anywhere in the call included, is the
  // outcome's, and every array the call made and did not hand over is freed.
  CallResult call(const std::vector<const qzArray*>& inputs, int numResults = 1);

  const std::string& path() const { return path_; }

 private:
  CallResult callGuarded(const std::vector<const qzArray*>& inputs, int numResults);

  std::string path_;
  void* handle_ = nullptr;
  void (*entry_)(int, qzArray**, int, const qzArray**) = nullptr;
};

// Modules loaded once each and kept loaded until the cache is destroyed, so a
// module's static state lives from one call to the next as in a host session.
// Every tool that loads modules by path goes through one of these.
class QZ_API ModuleCache {
 public:
  ModuleCache() = default;
  ModuleCache(const ModuleCache&) = delete;
  ModuleCache& operator=(const ModuleCache&) = delete;

  // The module in the file at path, loaded on first use. Paths that name the
  // same file (the same canonical path: "./m.so", "dir/../m.so", a link to
  // it) give the same Module. Throws LoadError as Module does, and then
  // remembers nothing, so a later load tries the file again.
  Module& load(const std::string& path);

 private:
  std::map<std::string, std::unique_ptr<Module>> loaded_;
};

// The most elements, and the largest dimension, that a module built for
// 32-bit sizes addresses: 2^31 - 1, or less where QZ_TEST_32BIT_LIMIT says
// so (for tests).
QZ_API qzSize64 sizeLimit32();

// Where the elements of an image lie in its memory, in elements: position p
// of channel c at p * positionStep + c * channelStep. The host's own layout
// of an M x N array is M*N positions of one channel; of an M x N x C... array
// M*N positions of C... channels, the planes one after another.
//
// The positions may come in rows with gaps between them, as in a block of a
// larger image: rows of rowPositions positions, rowStep elements apart, so
// that position p lies at (p / rowPositions) * rowStep + (p % rowPositions) *
// positionStep. rowPositions 0 means one row of them all.
struct QZ_API ElementLayout {
  qzSize64 positions = 0;
  qzSize64 channels = 1;
  std::ptrdiff_t positionStep = 1;
  std::ptrdiff_t channelStep = 0;
  qzSize64 rowPositions = 0;
  std::ptrdiff_t rowStep = 0;

  // Whether the rows leave gaps: the positions are then not one run of
  // positionStep.
  bool hasGaps() const {
    return rowPositions != 0 && rowPositions < positions &&
           rowStep != static_cast<std::ptrdiff_t>(rowPositions) * positionStep;
  }
};
QZ_API ElementLayout hostLayout(const qzArray* image);

// Copies count positions of every channel, elements of elementBytes bytes
// (1, 2, 4 or 8), from one layout to another, spread over the host's worker
// threads for long runs. The destination is memory no one else holds yet.
QZ_API void copyElements(const void* from, std::ptrdiff_t fromPositionStep,
                         std::ptrdiff_t fromChannelStep, void* to, std::ptrdiff_t toPositionStep,
                         std::ptrdiff_t toChannelStep, qzSize64 count, qzSize64 channels,
                         std::size_t elementBytes);

// The same for positions first..first+count of a layout with rows (see
// ElementLayout), into memory whose position p - first lies at
// (p - first) * toPositionStep, channel c toChannelStep further.
QZ_API void copyFromRows(const void* from, const ElementLayout& layout, qzSize64 first, void* to,
                         std::ptrdiff_t toPositionStep, std::ptrdiff_t toChannelStep,
                         qzSize64 count, std::size_t elementBytes);

// How callInPieces cuts a call.
struct QZ_API PieceOptions {
  // The leading inputs that are images, of one size; the rest are passed to
  // every piece as they are.
  int imageCount = 1;
  // At most this many elements a piece; 0: pieces only where the module's
  // 32-bit sizes need them.
  qzSize64 pieceElements = 0;
  // The images' layout, which the result takes too, its rows packed one
  // after another where the images' leave gaps (the result is then one row
  // of positions x channels elements); null: the host's.
  const ElementLayout* layout = nullptr;
  // Asked on the calling thread before each piece after the first; true
  // ends the call with qz:interrupted.
  std::function<bool()> interrupted;
  // Held around each call of the module, and only there: a host whose
  // threads share one module keeps its calls one at a time, while the
  // copies of one thread's pieces run beside another thread's call.
  std::mutex* moduleLock = nullptr;
};

// Calls a module that works element by element (each result element depends
// only on the input elements at its index, and on its channel), cut into
// pieces the module accepts: each piece an m x 1 array (m x 1 x C, the
// channel planes whole) below the 32-bit sizes, the results assembled into
// one result of the images' dimensions, exactly as one call would give it.
// A call that needs no cut, or whose images differ in size (which the module
// judges), is one plain call. Warnings repeated by the pieces are reported
// once. Never call it for a module that does not work element by element.
QZ_API CallResult callInPieces(Module& module, const std::vector<const qzArray*>& inputs,
                               int numResults, const PieceOptions& options);

}  // namespace qz

#endif  // QZEMBED_EMBEDDING_H
