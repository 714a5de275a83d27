// The map form: the parent reads the request, expands the inputs, takes its
// shard, names the outputs and checks them all before any call, then hands
// the files to worker processes.
#include "mapcommand.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "arguments.h"
#include "command.h"
#include "file_formats.h"
#include "files.h"
#include "map_naming.h"
#include "map_workers.h"
#include "modules.h"
#include "usage_error.h"
#include "workers/pool.h"

namespace fs = std::filesystem;

namespace qzrun {
namespace {

std::size_t parseShardPart(const std::string& text, const std::string& whole) {
  std::size_t value = 0;
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    usageError("--shard takes K/N, the Kth of N slices (1 <= K <= N), not " + quotedPart(whole));
  }
  for (const char c : text) value = value * 10 + static_cast<std::size_t>(c - '0');
  return value;
}

}  // namespace

MapRequest parseMapRequest(const std::vector<std::string>& words, Options& options) {
  MapRequest request;
  std::size_t i = 0;
  const auto valueOf = [&](const std::string& word, const std::string& name) {
    const std::size_t equals = word.find('=');
    if (equals != std::string::npos) return word.substr(equals + 1);
    if (i + 1 >= words.size()) usageError(name + " needs a value");
    return words[++i];
  };
  for (; i < words.size(); ++i) {
    const std::string& word = words[i];
    const std::string name = word.substr(0, word.find('='));
    if (word.size() > 2 && word.rfind("-j", 0) == 0 &&
        std::isdigit(static_cast<unsigned char>(word[2]))) {
      request.jobs = parseCount("-j", word.substr(2), 1, maxJobs);  // -j8
    } else if (word == "-j" || name == "--jobs") {
      request.jobs = parseCount("-j", valueOf(word, name), 1, maxJobs);
    } else if (name == "--shard") {
      const std::string value = valueOf(word, name);
      const std::size_t slash = value.find('/');
      if (slash == std::string::npos) {
        usageError("--shard takes K/N, the Kth of N slices (1 <= K <= N), not " +
                   quotedPart(value));
      }
      request.shard = parseShardPart(value.substr(0, slash), value);
      request.shards = parseShardPart(value.substr(slash + 1), value);
      if (request.shard < 1 || request.shard > request.shards) {
        usageError("--shard takes K/N, the Kth of N slices (1 <= K <= N), not " +
                   quotedPart(value));
      }
    } else if (word == "--") {
      ++i;
      break;
    } else if (word == "--dry-run") {
      request.dryRun = true;
    } else if (word == "--skip-existing") {
      request.skipExisting = true;
    } else if (const OptionInfo* row = findOption(word);
               row != nullptr && (row->places & afterMap)) {
      // qzrun's own options that apply to every file: taken here as before "map".
      if (name == "--help") {
        options.help = true;
      } else if (row->value == nullptr) {
        if (word != name) usageError("option " + quotedPart(name) + " takes no value");
        takeOption(options, *row, nullptr);
      } else {
        const std::string value = valueOf(word, name);
        takeOption(options, *row, &value);
      }
    } else if (isOptionWord(word)) {
      usageError("unknown option " + quotedPart(word) + " of map");
    } else {
      break;
    }
  }
  request.call.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  if (request.call.empty()) usageError("map needs MODULE and its arguments");
  return request;
}

Status runMap(const MapRequest& request, const MapSettings& settings) {
  CallSpec call = parseCall(request.call, settings.numResults);
  const std::optional<InputsArgument> inputsArgument = findInputs(call.arguments);
  if (!inputsArgument) {
    // Names of files where the pattern goes: a shell expanded it unquoted.
    std::vector<std::string> files;
    for (const std::string& argument : call.arguments) {
      if (filePartOf(argument) != std::string::npos) files.push_back(argument);
    }
    if (!files.empty()) {
      usageError("map needs one argument naming its inputs, and was given " +
                 (files.size() == 1
                      ? "the file '" + files.front() + "'"
                      : std::to_string(files.size()) + " files ('" + files.front() + "', '" +
                            files[1] + (files.size() > 2 ? "', ...)" : "')")) +
                 ": if the shell expanded an unquoted pattern, quote it, as in 'in/*.tif', so "
                 "that map expands it");
    }
    usageError(
        "map needs one argument naming its inputs: a pattern such as 'in/*.tif' or "
        "@LIST, a file of names one per line");
  }
  std::vector<std::string> all = inputsArgument->pattern.front() == '@'
                                     ? readList(inputsArgument->pattern.substr(1))
                                     : expandPattern(inputsArgument->pattern);
  std::sort(all.begin(), all.end(), inputBefore);
  all.erase(std::unique(all.begin(), all.end()), all.end());
  if (all.empty()) usageError("no files match " + quotedPart(inputsArgument->pattern));
  const std::vector<std::string> inputs = shardOf(all, request.shard, request.shards);

  std::vector<std::optional<std::string>> outputs(inputs.size());
  if (call.output) {
    // Compared as files, not as text: in/../out/a.tif and out/a.tif, or a
    // link to an input, are one file however they are spelt.
    const Files given(all);
    Files taken;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const std::string output = outputFor(*call.output, inputs[i]);
      const FileIdentity identity = identityOf(output);
      if (const std::optional<std::string> earlier = taken.find(identity)) {
        usageError("the output template " + quotedPart(*call.output) + " gives " +
                   quotedPart(output) + " for both " + quotedPart(*earlier) + " and " +
                   quotedPart(inputs[i]) + ": one file");
      }
      if (const std::optional<std::string> input = given.find(identity)) {
        usageError("the output template " + quotedPart(*call.output) + " gives " +
                   quotedPart(output) + ", which is one of the inputs (" + quotedPart(*input) +
                   ")");
      }
      taken.add(identity, inputs[i]);
      const fs::path folder = fs::path(output).parent_path();
      std::error_code error;
      if (!folder.empty() && !fs::is_directory(folder, error)) {
        usageError("the output folder " + quotedPart(folder.string()) + " does not exist");
      }
      outputs[i] = output;
    }
  }
  if (request.skipExisting && !call.output) {
    usageError("--skip-existing needs -o TEMPLATE: without outputs nothing is there to skip");
  }

  // Outputs newer than their inputs are not made again: a run that was
  // stopped picks up where it was.
  std::vector<bool> skip(inputs.size(), false);
  std::size_t skipped = 0;
  if (request.skipExisting) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      // A page input ("stack.tif[3]") is its file's page: the file is what
      // changes. Only a whole output counts (a power cut under --sync end or
      // never may leave one empty or cut short, newer all the same).
      struct stat input {};
      struct stat output {};
      if (stat(pageOfInput(inputs[i]).first.c_str(), &input) != 0 ||
          stat(outputs[i]->c_str(), &output) != 0) {
        continue;
      }
      const bool newer = output.st_mtim.tv_sec != input.st_mtim.tv_sec
                             ? output.st_mtim.tv_sec > input.st_mtim.tv_sec
                             : output.st_mtim.tv_nsec > input.st_mtim.tv_nsec;
      const FileFormat* format = formatOf(*outputs[i]);
      skip[i] = newer && S_ISREG(output.st_mode) && output.st_size > 0 && format != nullptr &&
                format->whole(*outputs[i]);
      skipped += skip[i] ? 1 : 0;
    }
  }

  if (request.dryRun) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      std::printf("%s%s%s%s\n", inputs[i].c_str(), outputs[i] ? " -> " : "",
                  outputs[i] ? outputs[i]->c_str() : "", skip[i] ? " (skipped: up to date)" : "");
    }
    return statusOk;
  }

  // The module is found once, here, so every worker loads the same file.
  const std::string module = locateModule(call.module, settings.searchPath);
  const std::string moduleFile = fs::absolute(module).string();
  std::vector<std::string> lines;
  std::vector<std::size_t> files;  // the file of each line
  std::vector<std::string> refusals(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (skip[i]) continue;
    // A worker takes one call a line; this file fails, the others run.
    if (inputs[i].find_first_of("\n\r") != std::string::npos) {
      refusals[i] = "the input name " + quotedPart(inputs[i]) +
                    " holds a line break, which a worker cannot be given";
      continue;
    }
    // The output first, then "--": an argument (an input's name among
    // them) that looks like an option stays an argument in the worker.
    std::string line = quoteWord(moduleFile);
    if (outputs[i]) line += " -o " + quoteWord(*outputs[i]);
    line += " --";
    for (std::size_t a = 0; a < call.arguments.size(); ++a) {
      const std::string argument =
          a == inputsArgument->index ? inputsArgument->prefix + inputs[i] : call.arguments[a];
      line += " " + quoteWord(argument);
    }
    lines.push_back(line);
    files.push_back(i);
  }

  // Under --sync end the workers leave their results to this process, which
  // syncs each file system written to once, when the map is done.
  // Under --sync each they hand each result over whole and unplaced, and
  // this process syncs it and puts it in place, several at once, while the
  // workers go on: the waits for the disk overlap the calls.
  const SyncPolicy workerSync =
      syncPolicy() == SyncPolicy::each ? SyncPolicy::handOver : SyncPolicy::never;
  if (syncPolicy() == SyncPolicy::end) {
    for (const std::optional<std::string>& output : outputs) {
      if (output) noteWrittenOutput(*output);
    }
  }
  std::vector<std::string> workerArguments = {
      "qzrun",
      "--json",
      "--nargout",
      std::to_string(call.numResults),
      std::string("--sync=") + syncPolicyName(workerSync),
      std::string("--compress=") + compressionWord(call.compression.value_or(settings.compression)),
      "--batch",
      "-"};
  const int jobs = request.jobs > 0 ? request.jobs : static_cast<int>(workers::availableCores());
  // Workers side by side each take one core unless the module threads were
  // set: more would only contend.
  if (!settings.threadsGiven && jobs > 1) setenv("QZ_NUM_THREADS", "1", 1);
  // A worker that ends while a line is on its way must not end the parent.
  std::signal(SIGPIPE, SIG_IGN);
  MapSettings shown = settings;
  shown.json = settings.json || call.json;
  shown.placesResults = workerSync == SyncPolicy::handOver;
  MapWork work{qz::functionName(moduleFile), std::move(lines),    std::move(files), inputs,
               std::move(outputs),           std::move(refusals), skipped};
  return runWorkers(shown, std::move(work), jobs, workerArguments);
}

}  // namespace qzrun
