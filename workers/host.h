// The host side's own moves over its pool: qzrun reorders large images and
// arrays between the files' row-major order and the host's column-major one
// and splits a PNG's deflate into bands. These only ever move bytes; the host
// and every error stay on the calling thread. Header only, like the pool.
#ifndef WORKERS_HOST_H
#define WORKERS_HOST_H

#include <algorithm>
#include <cstddef>
#include <functional>

#include "workers/pool.h"

namespace workers {

// Calls work(part) for every part in [0, parts), spread over the host pool
// and the calling thread, and returns when every part is done. work must
// not throw and must touch no host service. The pool starts at the first
// call with more than one part and is joined when the program ends; with one
// thread (QZ_NUM_THREADS=1), or where the system gives no thread, the
// calling thread does every part itself.
inline void runOnHost(std::size_t parts, const std::function<void(std::size_t)>& work) {
  if (parts <= 1 || threadCount() == 1) {
    for (std::size_t part = 0; part < parts; ++part) work(part);
    return;
  }
  // A run counts its tasks in an unsigned; a larger move goes in runs of that many.
  constexpr std::size_t mostPerRun = 1u << 30;
  for (std::size_t first = 0; first < parts; first += mostPerRun) {
    const auto count = static_cast<unsigned>(std::min(parts - first, mostPerRun));
    hostPool().run(count, [&](unsigned part) { work(first + part); });
  }
}

}  // namespace workers

#endif  // WORKERS_HOST_H
