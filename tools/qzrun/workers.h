// qzrun's own worker threads, which only ever move bytes: reordering large
// images and arrays between the files' row-major order and the host's
// column-major one. The host and every error stay on the calling thread.
#ifndef QZRUN_WORKERS_H
#define QZRUN_WORKERS_H

#include <cstddef>
#include <functional>

namespace qzrun {

// The threads that share a large move, the calling one included: the count
// in QZ_NUM_THREADS when it is a positive number (1 keeps every move on the
// calling thread), otherwise the processors this process may run on. Read
// once, at the first move large enough to share.
unsigned workerCount();

// Calls work(part) for every part in [0, parts), spread over the workers and
// the calling thread, and returns when every part is done. work must not
// throw and must touch no host service: it moves bytes, nothing else. The
// workers start at the first call with more than one part and are joined
// when the program ends; where the system gives no thread, the calling
// thread does every part itself.
void runOnWorkers(std::size_t parts, const std::function<void(std::size_t)>& work);

}  // namespace qzrun

#endif  // QZRUN_WORKERS_H
