// One call from words to report. Every usage error is found before the
// module is called: module, output format and every input are settled
// first, so a call that cannot be kept is never made.
#include "call.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "arguments.h"
#include "command.h"
#include "summary.h"
#include "usage_error.h"

namespace qzrun {
namespace {

void emit(const Session& session, const CallReport& report, const std::string& where) {
  // With --json the module's texts travel in the JSON line alone.
  if (!session.json) std::fputs(messageLines(report).c_str(), stderr);
  if (!report.usageError.empty()) {
    std::fprintf(stderr, "qzrun: %s%s\n", where.c_str(), report.usageError.c_str());
  }
  if (session.json) {
    std::printf("%s\n", jsonLine(report).c_str());
  } else if (report.ok && report.status == statusOk && !report.output) {
    const std::string summary = report.result ? summarize(report.result) : "(no result)";
    std::printf("%s\n", summary.c_str());
  }
  // A reader at the other end of a pipe sees each call as it ends.
  std::fflush(stdout);
}

}  // namespace

Status runCall(Session& session, const std::vector<std::string>& words, const std::string& where,
               std::optional<long> line) {
  CallReport report;
  report.line = line;
  if (!words.empty()) report.module = functionName(words.front());
  qz::CallResult outcome;
  try {
    const CallSpec call = parseCall(words, session.numResults);
    qz::Module& module = session.modules.load(locateModule(call.module, session.searchPath));
    if (call.output) checkOutputPath(*call.output);
    std::vector<qz::ArrayPtr> inputs;
    std::vector<const qzArray*> handles;
    for (const std::string& argument : call.arguments) {
      inputs.push_back(loadArgument(argument));
      handles.push_back(inputs.back().get());
    }
    if (call.output) checkResultFits(*call.output, report.module, handles);

    const auto start = std::chrono::steady_clock::now();
    outcome = module.call(handles, call.numResults);
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report.called = true;
    report.identifier = outcome.identifier;
    report.message = outcome.message;
    report.warnings = outcome.warnings;
    report.result = outcome.result.get();
    if (!outcome.ok) {
      report.status = statusModuleError;
    } else if (call.output) {
      if (report.result == nullptr) {
        usageError("the module returned no result to write to '" + *call.output + "'");
      }
      writeResult(*call.output, report.result);
      report.output = call.output;
    }
    // Only now: a result that was not written is no success, whatever the
    // module did.
    report.ok = outcome.ok;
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
    emit(session, report, where);
  } catch (const std::bad_alloc&) {
    std::fputs("qzrun: out of memory while reporting a call\n", stderr);
    report.status = statusUsageError;
  }
  return report.status;
}

}  // namespace qzrun
