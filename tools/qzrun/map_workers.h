// The worker processes of a map: each a qzrun of its own reading calls as a
// batch, so each loads its own modules and keeps their caches from file to
// file.
#ifndef QZRUN_MAP_WORKERS_H
#define QZRUN_MAP_WORKERS_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "mapcommand.h"
#include "report.h"

namespace qzrun {

// The files of a map, named and checked: lines[i] is the worker's batch
// line for inputs[files[i]]; the other inputs are skipped (skipped counts
// them), or refused with refusals[input].
struct MapWork {
  std::string module;  // the function name
  std::vector<std::string> lines;
  std::vector<std::size_t> files;
  std::vector<std::string> inputs;
  std::vector<std::optional<std::string>> outputs;
  std::vector<std::string> refusals;
  std::size_t skipped = 0;
};

// Runs the lines on at most jobs worker processes, each started with
// workerArguments, reports every file as its line comes back, prints the
// summary and returns the worst status of the files.
Status runWorkers(const MapSettings& settings, MapWork work, int jobs,
                  const std::vector<std::string>& workerArguments);

}  // namespace qzrun

#endif  // QZRUN_MAP_WORKERS_H
