// qzrun's moves over the worker pool the modules use too: the same thread
// count (QZ_NUM_THREADS or the cores), a pool started at the first move large
// enough to share and joined when the program ends.
#include "workers.h"

#include <algorithm>

#include "workers/pool.h"

namespace qzrun {

unsigned workerCount() { return workers::threadCount(); }

void runOnWorkers(std::size_t parts, const std::function<void(std::size_t)>& work) {
  if (parts <= 1 || workerCount() == 1) {
    for (std::size_t part = 0; part < parts; ++part) work(part);
    return;
  }
  // A run counts its tasks in an unsigned; a larger move goes in runs of that many.
  constexpr std::size_t mostPerRun = 1u << 30;
  for (std::size_t first = 0; first < parts; first += mostPerRun) {
    const auto count = static_cast<unsigned>(std::min(parts - first, mostPerRun));
    workers::hostPool().run(count, [&](unsigned part) { work(first + part); });
  }
}

}  // namespace qzrun
