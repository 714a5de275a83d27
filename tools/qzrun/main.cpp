// qzrun: the host stand-in's command line. One call from the command line,
// or one call per line of a batch file with every module kept loaded.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <new>
#include <string>

#include "call.h"
#include "command.h"
#include "image.h"
#include "usage_error.h"

#ifndef QZRUN_VERSION
#error "QZRUN_VERSION: the project version"
#endif

namespace {

using namespace qzrun;

void printHelp() {
  const bool images = imagesSupported();
  std::printf(
      "Usage: qzrun [--json] [--nargout N] [--module-path DIR] MODULE [ARG ...] [-o OUT]\n"
      "       qzrun [--json] [--module-path DIR] --batch FILE   (FILE may be - for standard "
      "input)\n"
      "       qzrun --help | --version\n"
      "\n"
      "Loads a host module, calls its zubFunction with the ARGs as input arguments, and\n"
      "prints a summary of the result (class, dimensions, first elements in storage\n"
      "order) or writes it to OUT.\n"
      "\n"
      "MODULE  a module file (a path containing '/' or ending in .so), or a function\n"
      "        name NAME, looked up as NAME.so in each --module-path DIR, then in each\n"
      "        folder of QZ_MODULE_PATH (colon-separated), then in this build's modules\n"
      "        folder (%s).\n"
      "ARG     FILE.npy         a NumPy array: bool, float64, float32, int8 to int64,\n"
      "                         uint8 to uint64, complex128, complex64; C or Fortran\n"
      "                         order; 0-d is 1 x 1, 1-d of n is 1 x n\n"
      "        FILE.png, FILE.tif, FILE.tiff\n"
      "                         %s\n"
      "        FILE.tif[N]      %s\n"
      "        2  -0.5  1e6  nan  inf  -inf  -0          a 1 x 1 double\n"
      "        [1 2 3]  [1;2;3]  [1 2; 3 4]  [1,2]  []    a matrix; [] is 0 x 0\n"
      "        CLASS:LITERAL    e.g. uint16:[1 2 3]  single:0.5  logical:[1 0]  int8:-5\n"
      "                         CLASS: logical double single int8 uint8 int16 uint16\n"
      "                         int32 uint32 int64 uint64 char; integer classes and\n"
      "                         logical take only integral values in their range\n"
      "\n"
      "Options:\n"
      "  -o OUT             write the result to OUT and end the call: .npy for every\n"
      "                     class%s\n"
      "  --nargout N        the count of results requested, 0 to 1024 (default 1)\n"
      "  --module-path DIR  look for modules in DIR first; may be given again\n"
      "  --json             one line of JSON per call on standard output: module, ok,\n"
      "                     identifier, message, warnings, class, dims, output, and\n"
      "                     seconds (the module call alone)\n"
      "  --batch FILE       one call per line: MODULE [ARG ...] [-o OUT] [--nargout N];\n"
      "                     blank lines and lines starting with # are skipped; modules\n"
      "                     stay loaded, so their caches live from line to line\n"
      "  --help, --version\n"
      "\n"
      "Without --json, module warnings and errors go to standard error as\n"
      "  warning: MODULE: TEXT\n"
      "  error: MODULE: TEXT [IDENTIFIER]\n"
      "\n"
      "Exit status: 0 every call succeeded; 1 at least one module call raised an error;\n"
      "2 a usage or I/O error.\n",
      buildModuleDirectory().c_str(),
      images ? "an image as displayed (TIFF orientation applied): H x W\n"
               "                         grayscale, or H x W x 3 with planes R, G, B"
             : "an image (not supported in this build)",
      images ? "page N, counted from 0, of a multi-page TIFF (which is\n"
               "                         refused without it); also FILE.tiff[N]"
             : "a page of a TIFF image (not supported in this build)",
      images ? ", .png, .tif or .tiff for an image" : "");
}

Status runBatch(Session& session, std::istream& input, const std::string& name) {
  Status worst = statusOk;
  std::string text;
  long number = 0;
  while (std::getline(input, text)) {
    ++number;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos || text[first] == '#') continue;
    const Status status =
        runCall(session, splitLine(text), name + ":" + std::to_string(number) + ": ", number);
    worst = std::max(worst, status);
  }
  if (input.bad()) usageError("cannot read the batch file " + name);
  return worst;
}

int run(int argc, const char* const argv[]) {
  const Options options = parseOptions(argc, argv);
  if (options.help) {
    printHelp();
    return statusOk;
  }
  if (options.version) {
    std::printf("qzrun %s\n", QZRUN_VERSION);
    return statusOk;
  }
  if (options.batch && !options.call.empty()) {
    usageError("--batch takes no MODULE; the calls are the lines of the batch file");
  }
  if (!options.batch && options.call.empty()) usageError("no MODULE given");

  Session session;
  session.json = options.json;
  session.numResults = options.numResults.value_or(1);
  session.searchPath = moduleSearchPath(options.modulePath);

  if (!options.batch) return runCall(session, joinBrackets(options.call), "", std::nullopt);
  if (*options.batch == "-") return runBatch(session, std::cin, "<stdin>");
  std::ifstream file(*options.batch);
  if (!file) usageError("cannot open the batch file '" + *options.batch + "'");
  return runBatch(session, file, *options.batch);
}

}  // namespace

int main(int argc, char* argv[]) {
  try {
    return run(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "qzrun: %s\nTry 'qzrun --help' for more information.\n", error.what());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "qzrun: out of memory\n");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "qzrun: %s\n", error.what());
  }
  return statusUsageError;
}
