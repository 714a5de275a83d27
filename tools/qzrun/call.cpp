// One call from words to report. Every usage error is found before the
// module is called: module, output format and every input are settled
// first, so a call that cannot be kept is never made.
#include "call.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>

#include "arguments.h"
#include "catalog/catalog.h"
#include "command.h"
#include "file_error.h"
#include "file_formats.h"
#include "files.h"
#include "help.h"
#include "hints.h"
#include "image.h"
#include "result_fits.h"
#include "streamed_call.h"
#include "summary.h"
#include "usage_error.h"
#include "workers/pool.h"

#if QZRUN_CALL_RECORD
#include "sprax/callrecord.h"
#endif

namespace fs = std::filesystem;

namespace qzrun {
namespace {

// Every line of text, each started with prefix.
std::string prefixed(const std::string& text, const std::string& prefix) {
  if (prefix.empty()) return text;
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
    out += prefix + text.substr(start, stop - start);
    start = stop;
  }
  return out;
}

void emit(Session& session, const CallReport& report, const std::string& where, bool json) {
  session.progress.clear();
  // With --json the module's texts travel in the JSON line alone.
  if (!json) std::fputs(messageLines(report, where).c_str(), stderr);
  if (!report.usageError.empty()) {
    std::fprintf(stderr, "qzrun: %s%s\n", where.c_str(), report.usageError.c_str());
  }
  if (json) {
    std::printf("%s\n", jsonLine(report).c_str());
  } else if (report.ok && report.status == statusOk && !report.output) {
    const std::string summary = report.result ? summarize(report.result) : "(no result)";
    std::fputs(prefixed(summary + "\n", where).c_str(), stdout);
  } else if (report.ok && report.pages && report.output) {
    // A stack's pages, which the output's name alone does not show.
    const std::size_t count = report.pages->size();
    const std::string pages =
        count == 1 ? "page 0" : "pages 0 to " + std::to_string(report.pages->back());
    std::fputs(prefixed(quotedPart(*report.output) + ": " + std::to_string(count) +
                            (count == 1 ? " page" : " pages") + " (" + pages + ")\n",
                        where)
                   .c_str(),
               stdout);
  }
  // A reader at the other end of a pipe sees each call as it ends.
  std::fflush(stdout);
}

// A relative path taken against the base folder; absolute paths and an
// empty base leave it as it is.
std::string resolved(const std::string& path, const std::string& base) {
  if (base.empty() || path.empty() || path.front() == '/') return path;
  return (fs::path(base) / path).string();
}

std::string resolvedArgument(const std::string& argument, const std::string& base) {
  const std::size_t file = filePartOf(argument);
  if (file == std::string::npos) return argument;
  return argument.substr(0, file) + resolved(argument.substr(file), base);
}

// A file name longer than any the system opens is refused before it is
// quoted in a message by every reader it passes.
void refuseLongName(const std::string& role, const std::string& argument) {
  const std::size_t file = filePartOf(argument);
  const std::size_t length = file == std::string::npos ? 0 : argument.size() - file;
  if (length < PATH_MAX) return;
  usageError(role + " " + quotedPart(argument.substr(file)) +
             ": the name is longer than the system takes (" + std::strerror(ENAMETOOLONG) + ")");
}

// Input i (from 0) as an array; its errors name the argument, and the file
// when it is one.
qz::ArrayPtr loadInput(const std::string& argument, std::size_t i, bool transposed) {
  const std::string role = "argument " + std::to_string(i + 1);
  refuseLongName(role + ", file", argument);
  try {
    return loadArgument(argument, transposed);
  } catch (const FileError& error) {
    // Named as the user wrote it, page selector and all, without its class
    // prefix.
    const std::size_t file = filePartOf(argument);
    usageError(error.message(role + ", file", argument.substr(file)));
  } catch (const UsageError& error) {
    usageError(role + ": " + error.what());
  } catch (const qz::HostError& error) {
    usageError(role + ": " + error.text());
  }
}

// An argument that names every page of an image file: "stack.tif[*]", with
// a class or rgb: prefix as any file argument may have.
bool namesEveryPage(const std::string& argument) {
  const std::size_t file = filePartOf(argument);
  if (file == std::string::npos || argument.size() < file + 3 ||
      argument.compare(argument.size() - 3, 3, "[*]") != 0) {
    return false;
  }
  std::string name = argument.substr(file, argument.size() - file - 3);
  if (name.compare(0, 4, "rgb:") == 0 && formatOf(name) == nullptr) name = name.substr(4);
  const FileFormat* format = formatOf(name);
  return format != nullptr && format->pages;
}

// The argument with page `page` chosen in place of every page.
std::string pageArgument(const std::string& argument, long page) {
  return argument.substr(0, argument.size() - 3) + "[" + std::to_string(page) + "]";
}

// The file an argument that names every page reads, without its prefixes.
std::string stackFile(const std::string& argument) {
  std::string name = argument.substr(filePartOf(argument));
  name = name.substr(0, name.size() - 3);
  if (name.compare(0, 4, "rgb:") == 0 && formatOf(name) == nullptr) name = name.substr(4);
  return name;
}

// The description of a stack output made from an ImageJ stack: its count
// of images, and the lines of the input's that say how they are spaced and
// ordered (a hyperstack's dimensions only where they still multiply to the
// count). Empty when the input is no ImageJ stack.
std::string stackDescription(const std::string& input, long pages) {
  if (input.empty()) return std::string();
  static const char* const spacing[] = {"unit",    "spacing", "finterval", "xorigin",
                                        "yorigin", "zorigin", "tunit",     "zunit"};
  static const char* const order[] = {"channels", "slices", "frames"};
  std::string kept;
  std::string dimensions;
  long product = 1;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(start, end - start);
    start = end + 1;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    for (const char* name : spacing) {
      if (key == name) kept += line + "\n";
    }
    for (const char* name : order) {
      if (key == name) {
        dimensions += line + "\n";
        product *= std::max(1L, std::strtol(line.c_str() + equals + 1, nullptr, 10));
      }
    }
    if (key == "hyperstack") dimensions += line + "\n";
  }
  if (product != pages || dimensions.empty()) dimensions = "slices=" + std::to_string(pages) + "\n";
  return "ImageJ=1.11a\nimages=" + std::to_string(pages) + "\n" + dimensions + kept;
}

// A page the module refused: the whole stack output is abandoned.
struct PageRefused {};

// A module that works element by element is called in pieces where its
// 32-bit sizes need them (the embedding library cuts and assembles them);
// any other is called as it is, and keeps its refusal.
qz::CallResult callWhole(qz::Module& module, const std::string& name,
                         const std::vector<const qzArray*>& inputs, int numResults) {
  const fotrel::CallShape* shape = fotrel::findCallShape(name);
  if (shape == nullptr || !shape->elementwise) return module.call(inputs, numResults);
  qz::PieceOptions options;
  options.imageCount = shape->imageCount;
  return qz::callInPieces(module, inputs, numResults, options);
}

// The call run page by page: one module call for each page of the
// arguments that name every page (stacks, their indices), each result a
// page of one multi-page TIFF, written whole or not at all. The other
// inputs are loaded once and passed to every call; a page's inputs and
// result are freed before the next page is read, so memory stays a few
// pages.
void runPages(qz::Module& module, const CallSpec& call, const Session& session,
              const std::vector<std::string>& arguments, std::vector<qz::ArrayPtr>& inputs,
              std::vector<const qzArray*>& handles, const std::vector<std::size_t>& stacks,
              const std::optional<std::string>& output, CallReport& report,
              qz::CallResult& outcome) {
  const std::string& first = arguments[stacks.front()];
  if (!output) {
    usageError("argument " + std::to_string(stacks.front() + 1) + " " + quotedPart(first) +
               " names every page: the call runs page by page into one TIFF file, given as "
               "-o OUT.tif");
  }
  const std::string extension = extensionOf(*output);
  if (extension != ".tif" && extension != ".tiff") {
    usageError("output " + quotedPart(*output) + ": the pages of " + quotedPart(first) +
               " go into one multi-page TIFF file (.tif or .tiff)");
  }
  const fotrel::ModuleInfo* info = fotrel::findModuleInfo(report.module);
  if (stacks.size() > 1 && (info == nullptr || !info->shape.elementwise)) {
    usageError(report.module +
               " does not work element by element, so only one of its "
               "arguments may name every page ('stack.tif[*]')");
  }
  long pages = -1;
  for (const std::size_t i : stacks) {
    long count = 0;
    try {
      count = imagePages(stackFile(arguments[i]));
    } catch (const FileError& error) {
      usageError(
          error.message("argument " + std::to_string(i + 1) + ", file", stackFile(arguments[i])));
    }
    if (pages >= 0 && count != pages) {
      usageError("argument " + std::to_string(i + 1) + " " + quotedPart(arguments[i]) + " has " +
                 std::to_string(count) + " pages and argument " +
                 std::to_string(stacks.front() + 1) + " " + std::to_string(pages) +
                 ": stacks called together are called page by page, and need as many");
    }
    pages = count;
  }
  std::vector<std::string> firstPages = arguments;
  for (const std::size_t i : stacks) firstPages[i] = pageArgument(arguments[i], 0);
  WriteOptions written;
  written.compression = call.compression.value_or(session.compression);
  written.resolution = firstImageResolution(firstPages);
  const std::string description = stackDescription(imageJDescription(stackFile(first)), pages);
  report.pages.emplace();
  try {
    writeWhole(*output, [&](const std::string& file) {
      std::unique_ptr<PageWriter> writer = writeTiffPages(file, written, pages, description);
      for (long page = 0; page < pages; ++page) {
        for (const std::size_t i : stacks) {
          inputs[i] = loadInput(pageArgument(arguments[i], page), i, false);
          handles[i] = inputs[i].get();
        }
        const auto start = std::chrono::steady_clock::now();
        outcome = callWhole(module, report.module, handles, call.numResults);
        report.seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        report.called = true;
        report.warnings.insert(report.warnings.end(), outcome.warnings.begin(),
                               outcome.warnings.end());
        if (!outcome.ok) {
          report.refusedPage = page;
          throw PageRefused{};
        }
        if (outcome.result == nullptr) {
          usageError("the module returned no result for page " + std::to_string(page) +
                     " to write to " + quotedPart(*output));
        }
        std::string why;
        if (!holds(*formatOf(*output), outcome.result.get(), &why)) {
          usageError("page " + std::to_string(page) + ": " + why);
        }
        writer->add(outcome.result.get());
        report.pages->push_back(page);
        // The first page's result stands for the call's in the report.
        if (page == 0) report.kept = std::move(outcome.result);
        outcome.result.reset();
      }
      writer->finish();
    });
  } catch (const PageRefused&) {
    report.identifier = outcome.identifier;
    report.message = outcome.message;
    report.status = statusModuleError;
    report.pages.reset();
    report.hint = "page " + std::to_string(*report.refusedPage) + " of " + quotedPart(first) +
                  " was refused, so nothing is written to " + quotedPart(*output);
    return;
  } catch (const FileError& error) {
    usageError(error.message("output", *output));
  }
  report.result = report.kept.get();
  report.output = output;
  report.ok = true;
}

// Whether the call may hand the module its images transposed and write the
// result back so: a module that works element by element gets the same
// result from the transpose, and a file's row-major rows are then the
// host's columns as they stand, so nothing is reordered in or out. Every
// image argument must be read so (they must agree), and the result must go
// to an image file, which is written the same way.
bool callsTransposed(const std::string& module, const std::vector<std::string>& arguments,
                     const std::optional<std::string>& output) {
  const fotrel::CallShape* shape = fotrel::findCallShape(module);
  if (shape == nullptr || !shape->elementwise || !output || !writesTransposed(*output)) {
    return false;
  }
  const auto images = static_cast<std::size_t>(shape->imageCount);
  if (images == 0 || arguments.size() < images) return false;
  return std::all_of(arguments.begin(), arguments.begin() + static_cast<std::ptrdiff_t>(images),
                     readsTransposed);
}

}  // namespace

Status runCall(Session& session, const std::vector<std::string>& words, const std::string& where,
               std::optional<long> line) {
  CallReport report;
  report.line = line;
  // A name that long is no module's; the report keeps the start of it.
  if (!words.empty()) report.module = qz::functionName(words.front()).substr(0, quotedMost);
  bool json = session.json;
  qz::CallResult outcome;
  std::vector<qz::ArrayPtr> inputs;
  std::vector<const qzArray*> handles;
  std::vector<std::string> arguments;
  try {
    const CallSpec call = parseCall(words, session.numResults);
    json = json || call.json;
    if (call.help) {
      std::fputs(helpOfModule(call.module).c_str(), stdout);
      return statusOk;
    }
    const std::string moduleName =
        qz::namesModuleFile(call.module) ? resolved(call.module, session.baseFolder) : call.module;
    qz::Module& module = session.modules.load(moduleName);
    std::optional<std::string> output;
    if (call.output) {
      refuseLongName("output", *call.output);
      output = resolved(*call.output, session.baseFolder);
      try {
        checkOutputPath(*output);
      } catch (const FileError& error) {
        usageError(error.message("output", *output));
      }
    }
    std::vector<std::size_t> stacks;
    for (const std::string& argument : call.arguments) {
      arguments.push_back(resolvedArgument(argument, session.baseFolder));
      if (namesEveryPage(arguments.back())) stacks.push_back(arguments.size() - 1);
    }
    // A stack's pages are read as pictures, a page at a time, when the call
    // runs.
    const bool transposed = stacks.empty() && callsTransposed(report.module, arguments, output);
    const auto images =
        transposed ? static_cast<std::size_t>(fotrel::findCallShape(report.module)->imageCount) : 0;
    WriteOptions written;
    written.compression = call.compression.value_or(session.compression);
    written.transposed = transposed;
    // Large TIFF images go to a TIFF output a band at a time where they can,
    // and are then never read whole.
    std::vector<std::unique_ptr<TiffBands>> bands;
    if (transposed) bands = streamableImages(arguments, images, *output, written);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const bool stack = std::find(stacks.begin(), stacks.end(), i) != stacks.end();
      const bool banded = i < bands.size();
      inputs.push_back(stack || banded ? qz::ArrayPtr() : loadInput(arguments[i], i, i < images));
      handles.push_back(inputs.back().get());
    }
    Streamed streamed;
    if (!bands.empty()) {
      try {
        const std::string first = qz::className(bands[0]->classID());
        const fotrel::ModuleInfo* info = fotrel::findModuleInfo(report.module);
        const std::string result = info ? fotrel::resultClassName(*info, first) : std::string();
        if (!result.empty()) checkOutputHolds(*output, report.module, qz::classFromName(result));
        written.resolution = firstImageResolution(arguments);
#if QZRUN_CALL_RECORD
        spraxResetCallRecord();
#endif
        streamed = callStreamed(module, report.module, arguments, bands, handles, call.numResults,
                                *output, written);
      } catch (const FileError& error) {
        usageError(error.message("output", *output));
      }
      bands.clear();
      // Not streamed after all: the images are read whole.
      for (std::size_t i = 0; !streamed.ran && i < images; ++i) {
        inputs[i] = loadInput(arguments[i], i, true);
        handles[i] = inputs[i].get();
      }
    }

    if (streamed.ran) {
      report.seconds = streamed.seconds;
      report.called = true;
      report.streamed = CallReport::Shape{streamed.classID, streamed.dims};
#if QZRUN_CALL_RECORD
      report.divisionKnown = true;
      const char* called = spraxLastCalled();
      report.division = called != nullptr ? called : "kernel";
#endif
      report.transposed = true;
      report.output = output;
      if (const std::optional<HandedOver> handed = takeHandedOver()) {
        report.placingTemporary = handed->temporary;
        report.placingTarget = handed->target;
      }
      report.ok = true;
    } else if (!stacks.empty()) {
      runPages(module, call, session, arguments, inputs, handles, stacks, output, report, outcome);
    } else {
      if (output) {
        try {
          checkResultFits(*output, report.module, handles);
        } catch (const FileError& error) {
          usageError(error.message("output", *output));
        }
      }

#if QZRUN_CALL_RECORD
      spraxResetCallRecord();
      report.divisionKnown = true;
#endif
      const auto start = std::chrono::steady_clock::now();
      outcome = callWhole(module, report.module, handles, call.numResults);
      report.seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      report.called = true;
      report.identifier = outcome.identifier;
      report.message = outcome.message;
      report.warnings = outcome.warnings;
      report.result = outcome.result.get();
#if QZRUN_CALL_RECORD
      // A call that failed before it divided took neither path; the wrapper's
      // own errors come from a division it ran.
      const char* called = spraxLastCalled();
      if (called != nullptr) {
        report.division = called;
      } else if (outcome.ok) {
        report.division = "kernel";
      }
#endif
      if (!outcome.ok) {
        report.status = statusModuleError;
        if (transposed) {
          // The hint speaks of the images as the user sees them: read again,
          // as pictures, for a call that failed anyway.
          try {
            for (std::size_t i = 0; i < images; ++i) {
              inputs[i] = loadArgument(arguments[i]);
              handles[i] = inputs[i].get();
            }
          } catch (const std::exception&) {
            handles.clear();
          }
        }
        if (!handles.empty() || arguments.empty()) {
          report.hint = hintFor(
              {report.module, outcome.identifier, outcome.message, call.arguments, handles});
        }
      } else if (output) {
        if (report.result == nullptr) {
          usageError("the module returned no result to write to " + quotedPart(*output));
        }
        report.transposed = transposed;
        try {
          written.resolution = firstImageResolution(arguments);
          writeResult(*output, report.result, written);
        } catch (const FileError& error) {
          usageError(error.message("output", *output));
        }
        report.output = output;
        if (const std::optional<HandedOver> handed = takeHandedOver()) {
          report.placingTemporary = handed->temporary;
          report.placingTarget = handed->target;
        }
      }
      // Only now: a result that was not written is no success, whatever the
      // module did.
      report.ok = outcome.ok;
    }
  } catch (const UsageError& error) {
    report.status = statusUsageError;
    report.usageError = error.what();
  } catch (const qz::HostError& error) {
    // Only arrays qzrun makes itself can raise outside a call.
    report.status = statusUsageError;
    report.usageError = error.text();
  } catch (const std::bad_alloc&) {
    // Reading an input or writing the result ran out of memory (the module
    // call reports its own as its outcome): this call fails, the batch goes on.
    report.status = statusUsageError;
    report.usageError = "out of memory";
  } catch (const std::length_error&) {
    // A buffer asked for more than a string or vector can hold at all.
    report.status = statusUsageError;
    report.usageError = "out of memory: the data is too large to hold";
  }
  try {
    emit(session, report, where, json);
  } catch (const std::bad_alloc&) {
    std::fputs("qzrun: out of memory while reporting a call\n", stderr);
    report.status = statusUsageError;
  }
  return report.status;
}

Status reportRefusedLine(Session& session, const std::string& message, const std::string& where,
                         long line) {
  CallReport report;
  report.line = line;
  report.status = statusUsageError;
  report.usageError = message;
  emit(session, report, where, session.json);
  return report.status;
}

}  // namespace qzrun
