// qzrun: the host stand-in's command line. One call from the command line,
// one call per line of a batch file with every module kept loaded, or one
// call per file of a folder in parallel worker processes.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "batch.h"
#include "call.h"
#include "catalog/catalog.h"
#include "command.h"
#include "help.h"
#include "image.h"
#include "interruption.h"
#include "mapcommand.h"
#include "usage_error.h"
#include "workers/pool.h"

#ifndef QZRUN_VERSION
#error "QZRUN_VERSION: the project version"
#endif

namespace {

using namespace qzrun;

void printList(const std::vector<std::string>& searchPath) {
  const std::vector<qz::FoundModule> modules = qz::findModules(searchPath);
  if (modules.empty()) std::printf("no modules found\n");
  std::size_t width = 0;
  for (const qz::FoundModule& module : modules) width = std::max(width, module.name.size());
  for (const qz::FoundModule& module : modules) {
    const fotrel::ModuleInfo* info = fotrel::findModuleInfo(module.name);
    std::string name = module.name;
    name.resize(width, ' ');
    std::printf("%s  %s%s%s\n", name.c_str(), module.path.c_str(), info ? "\n  " : "",
                info ? info->summary : "");
  }
}

int run(int argc, const char* const argv[]) {
  catchInterruptions();
  Options options = parseOptions(argc, argv);
  if (options.help) {
    std::fputs(generalHelp().c_str(), stdout);
    return statusOk;
  }
  if (options.version) {
    std::printf("qzrun %s\n", QZRUN_VERSION);
    return statusOk;
  }
  // Map's request first: the options that apply to a map may come after
  // "map" too, and are then taken as if given before it.
  std::optional<MapRequest> map;
  if (!options.batch && !options.call.empty() && options.call.front() == "map") {
    // --help anywhere before "--", which ends the options, even where the
    // rest would be refused.
    for (const std::string& word : options.call) {
      if (word == "--") break;
      if (word == "--help" || word == "-h") {
        std::fputs(mapHelp().c_str(), stdout);
        return statusOk;
      }
    }
    map = parseMapRequest(
        joinBrackets(std::vector<std::string>(options.call.begin() + 1, options.call.end())),
        options);
  }
  // A result left in its temporary is for a map, which reads the JSON
  // lines of a batch on standard input: nowhere else is it put in place.
  if (options.sync == SyncPolicy::handOver &&
      !(options.json && options.batch && *options.batch == "-")) {
    usageError("--sync hand-over is map's own, for its workers (--json --batch -)");
  }
  setSyncPolicy(options.sync);
  // The map that started this worker holds its results until they are in
  // place; their names say so.
  if (options.sync == SyncPolicy::handOver) markTemporariesAs(static_cast<long>(getppid()));
  // Before any module loads, so its worker threads are sized by it.
  if (options.threads) setenv("QZ_NUM_THREADS", std::to_string(*options.threads).c_str(), 1);
  const std::vector<std::string> searchPath = moduleSearchPath(options.modulePath);
  if (options.list) {
    if (!options.call.empty() || options.batch) usageError("--list takes no MODULE");
    printList(searchPath);
    return statusOk;
  }
  if (options.batch && !options.call.empty()) {
    usageError("--batch takes no MODULE; the calls are the lines of the batch file");
  }
  if (!options.batch && options.call.empty()) usageError("no MODULE given");

  if (!options.batch && options.call.front() == "help") {
    if (options.call.size() != 2) usageError("help takes one MODULE: qzrun help MODULE");
    std::fputs(helpOfModule(options.call[1]).c_str(), stdout);
    return statusOk;
  }
  if (map) {
    MapSettings settings;
    settings.json = options.json;
    settings.numResults = options.numResults.value_or(1);
    settings.compression = options.compression.value_or(Compression::none);
    settings.searchPath = searchPath;
    settings.threadsGiven = options.threads.has_value() || std::getenv("QZ_NUM_THREADS") != nullptr;
    return runMap(*map, settings);
  }

  Session session;
  session.json = options.json;
  session.numResults = options.numResults.value_or(1);
  session.compression = options.compression.value_or(Compression::none);
  session.modules.setSearchPath(searchPath);

  if (!options.batch) return runCall(session, joinBrackets(options.call), "", std::nullopt);
  return runBatchFile(session, *options.batch);
}

// Whatever went to standard output must have arrived, and every result to
// the disk as --sync says: a full disk or a closed pipe is a failure, not a
// success.
int checkedExit(int status) {
  // Under --sync end, the results are on the disk before qzrun says it is
  // done; one that may not be is a failure.
  for (const std::string& failure : finishOutputs()) {
    std::fprintf(stderr, "qzrun: %s\n", failure.c_str());
    // Raises 0 or 1 to the usage and I/O status but never lowers what the calls returned.
    status = std::max(status, static_cast<int>(statusUsageError));
  }
  // Cleared so that an old error is not blamed: when an earlier write failed but this flush
  // succeeds, ferror is still set while errno stays 0, and the message then gives no reason.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // Saved at once, since the fprintf that follows may change errno.
    const int error = errno;
    std::fprintf(stderr, "qzrun: cannot write to standard output%s%s\n", error ? ": " : "",
                 error ? std::strerror(error) : "");
    return statusUsageError;
  }
  return status;
}

}  // namespace

// Turns each outcome into an exit status. bad_alloc is itself a std::exception, so its handler
// must stand before the general one to be reached. The handlers only print; control then falls
// through to the common failure exit below them.
int main(int argc, char* argv[]) {
  try {
    return checkedExit(run(argc, argv));
  } catch (const UsageError& error) {
    std::fprintf(stderr, "qzrun: %s\nTry 'qzrun --help' for more information.\n", error.what());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "qzrun: out of memory\n");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "qzrun: %s\n", error.what());
  }
  // Called for its effects, as the status is already the highest: calls made before the exception
  // may have left results to sync and text to flush, and failures there are still printed.
  checkedExit(statusUsageError);
  return statusUsageError;
}
