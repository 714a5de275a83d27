// The map form: one module call per input file, run by worker
// processes, each a qzrun of its own reading calls as a batch, so each loads
// its own modules and keeps their caches from file to file.
#ifndef QZRUN_MAPCOMMAND_H
#define QZRUN_MAPCOMMAND_H

#include <cstddef>
#include <string>
#include <vector>

#include "command.h"
#include "map_naming.h"
#include "report.h"
#include "write_options.h"

namespace qzrun {

// What `qzrun map` was asked, from the words after "map".
struct MapRequest {
  int jobs = 0;  // 0: the cores available
  std::size_t shard = 1;
  std::size_t shards = 1;
  bool dryRun = false;
  bool skipExisting = false;      // an output newer than its input is not made again
  std::vector<std::string> call;  // MODULE ARG ... [-o TEMPLATE]
};

// The request from the words after "map"; qzrun's own options that apply to
// a map (--json, --nargout, --sync, --threads, --module-path, --help) may
// come among map's and are taken into options, as they are before "map".
// Throws UsageError.
MapRequest parseMapRequest(const std::vector<std::string>& words, Options& options);

// The options given before "map" that the workers share.
struct MapSettings {
  bool json = false;
  int numResults = 1;
  std::vector<std::string> searchPath;
  bool threadsGiven = false;  // --threads or QZ_NUM_THREADS set the module threads
  Compression compression = Compression::none;  // --compress before map
  // The workers hand their results over unplaced (--sync each), and the map
  // puts them in place itself.
  bool placesResults = false;
};

// Runs the request and returns the worst status of its files.
Status runMap(const MapRequest& request, const MapSettings& settings);

}  // namespace qzrun

#endif  // QZRUN_MAPCOMMAND_H
