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
#include <string>

#include "batch.h"
#include "call.h"
#include "catalog/catalog.h"
#include "command.h"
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

void printHelp() {
  const bool images = imagesSupported();
  std::printf(
      "Usage: qzrun [OPTION ...] MODULE [ARG ...] [-o OUT]\n"
      "       qzrun [OPTION ...] --batch FILE        (FILE may be - for standard input)\n"
      "       qzrun [OPTION ...] map [-j N] [--shard K/N] [--dry-run] [--skip-existing]\n"
      "                                  MODULE ARG ...\n"
      "                                  [-o TEMPLATE]\n"
      "       qzrun --list | help MODULE | MODULE --help | --help | --version\n"
      "\n"
      "Loads a host module, calls its zubFunction with the ARGs as input arguments, and\n"
      "prints a summary of the result or writes it to OUT.\n"
      "\n"
      "MODULE  a module file (a path containing '/' or ending in .so), or a function\n"
      "        name NAME, looked up as NAME.so in each --module-path DIR, then in each\n"
      "        folder of QZ_MODULE_PATH (colon-separated), then in the modules folder\n"
      "        beside this qzrun (%s).\n"
      "        qzrun --list shows what is found; qzrun help MODULE what a module takes.\n"
      "ARG     FILE.npy         a NumPy array: bool, float64, float32, int8 to int64,\n"
      "                         uint8 to uint64, complex128, complex64; C or Fortran\n"
      "                         order; 0-d is 1 x 1, 1-d of n is 1 x n\n"
      "        FILE.png, FILE.tif, FILE.tiff\n"
      "                         %s\n"
      "        FILE.tif[N]      %s\n"
      "        CLASS:FILE       a file converted to CLASS, e.g. uint16:raw.png\n"
      "                         single:raw16.png double:a.npy: to an integer class\n"
      "                         rounded half away from zero and saturated, NaN to 0;\n"
      "                         to logical nonzero is 1\n"
      "        2  -0.5  1e6  nan  inf  -inf  -0          a 1 x 1 double\n"
      "        [1 2 3]  [1;2;3]  [1 2; 3 4]  [1,2]  []    a matrix; [] is 0 x 0\n"
      "        CLASS:LITERAL    e.g. uint16:[1 2 3]  single:0.5  logical:[1 0]  int8:-5\n"
      "                         CLASS: logical double single int8 uint8 int16 uint16\n"
      "                         int32 uint32 int64 uint64 char; integer classes and\n"
      "                         logical take only integral values in their range\n"
      "\n"
      "Options (-o, --nargout, --json and --help may also come anywhere after MODULE):\n"
      "  -o OUT             write the result to OUT: .npy for every class%s\n"
      "  --nargout N        the count of results requested, 0 to 1024 (default 1)\n"
      "  --module-path DIR  look for modules in DIR first; may be given again\n"
      "  --threads N        worker threads a module may use for one call, 1 to %u\n"
      "                     (1: none); sets QZ_NUM_THREADS for the modules, which\n"
      "                     start at most %u whatever it says\n"
      "  --sync WHEN        when results reach the disk: each (default: every file's\n"
      "                     data, then its name, before the next call; a power cut\n"
      "                     leaves each output old or new and whole), end (renamed at\n"
      "                     once, the disks synced once before qzrun exits; a power\n"
      "                     cut before then may leave outputs of the run missing,\n"
      "                     empty or partial), never (the system's own time)\n"
      "  --json             one line of JSON per call on standard output: module, line\n"
      "                     (in a batch), ok, status, identifier, message, warnings,\n"
      "                     class, complex, dims, values (of a result of at most 10\n"
      "                     elements), output, usage_error, seconds (the module call\n"
      "                     alone), hint, and for pixquot division (the wrapper's\n"
      "                     function or \"kernel\"); in map, input (the file's name)\n"
      "  --batch FILE       one call per line: MODULE [ARG ...] [-o OUT] [--nargout N];\n"
      "                     blank lines and lines starting with # are skipped; words\n"
      "                     may be quoted, 'my image.png' or \"my image.png\"; relative\n"
      "                     paths are taken from FILE's folder (standard input: the\n"
      "                     current one); modules stay loaded, so their caches live\n"
      "                     from line to line; each printed line starts FILE:LINE:\n"
      "  --list             the modules found: name, file, what the known ones do\n"
      "  --help, --version  (qzrun help map: the map form's usage alone)\n"
      "\n"
      "%s"
      "\n"
      "Results without -o: a matrix of up to 10 x 10 in full, row by row; anything\n"
      "larger as class, dimensions, minimum, maximum and the first elements.\n"
      "Without --json, module warnings and errors go to standard error as\n"
      "  warning: MODULE: TEXT\n"
      "  error: MODULE: TEXT [IDENTIFIER]\n"
      "followed, where qzrun can tell why, by a 'hint:' or 'usage:' line of its own.\n"
      "\n"
      "Exit status: 0 every call succeeded; 1 at least one module call raised an error;\n"
      "2 a usage or I/O error.\n",
      buildModuleDirectory().c_str(),
      images ? "an image as displayed (TIFF orientation applied): H x W\n"
               "                         grayscale or palette indices (rgb:FILE: their\n"
               "                         colours), H x W x 3 (R, G, B), x 2 and x 4 with alpha"
             : "an image (not supported in this build)",
      images ? "page N, counted from 0, of a multi-page TIFF (which is\n"
               "                         refused without it); also FILE.tiff[N]"
             : "a page of a TIFF image (not supported in this build)",
      images ? ",\n                     .png, .tif or .tiff for an image" : "", workers::maxThreads,
      workers::maxThreads, mapDescription().c_str());
}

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
  const Options options = parseOptions(argc, argv);
  if (options.help) {
    printHelp();
    return statusOk;
  }
  if (options.version) {
    std::printf("qzrun %s\n", QZRUN_VERSION);
    return statusOk;
  }
  setSyncPolicy(options.sync);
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
  if (!options.batch && options.call.front() == "map") {
    // --help anywhere before "--", which ends the options.
    for (const std::string& word : options.call) {
      if (word == "--") break;
      if (word == "--help" || word == "-h") {
        std::fputs(mapHelp().c_str(), stdout);
        return statusOk;
      }
    }
    const MapRequest request = parseMapRequest(
        joinBrackets(std::vector<std::string>(options.call.begin() + 1, options.call.end())));
    MapSettings settings;
    settings.json = options.json;
    settings.numResults = options.numResults.value_or(1);
    settings.searchPath = searchPath;
    settings.threadsGiven = options.threads.has_value() || std::getenv("QZ_NUM_THREADS") != nullptr;
    return runMap(request, settings);
  }

  Session session;
  session.json = options.json;
  session.numResults = options.numResults.value_or(1);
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
    status = std::max(status, static_cast<int>(statusUsageError));
  }
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const int error = errno;
    std::fprintf(stderr, "qzrun: cannot write to standard output%s%s\n", error ? ": " : "",
                 error ? std::strerror(error) : "");
    return statusUsageError;
  }
  return status;
}

}  // namespace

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
  checkedExit(statusUsageError);
  return statusUsageError;
}
