// The map form. The parent expands the inputs, takes its shard, names
// the outputs and checks them all before any call; then it hands one file at
// a time to each idle worker over a pipe and reads back the worker's JSON
// line, so a slow file never holds up the others and a worker that dies
// costs only the file it was on.
#include "mapcommand.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "arguments.h"
#include "command.h"
#include "file_formats.h"
#include "files.h"
#include "image.h"
#include "interruption.h"
#include "modules.h"
#include "progress.h"
#include "report.h"
#include "usage_error.h"
#include "workers/pool.h"

extern char** environ;

namespace fs = std::filesystem;

namespace qzrun {
namespace {

constexpr int maxJobs = 1024;

std::size_t parseShardPart(const std::string& text, const std::string& whole) {
  std::size_t value = 0;
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    usageError("--shard takes K/N, the Kth of N slices (1 <= K <= N), not " + quotedPart(whole));
  }
  for (const char c : text) value = value * 10 + static_cast<std::size_t>(c - '0');
  return value;
}

// The input argument's parts: an optional class prefix and the pattern or
// @LIST after it.
struct InputsArgument {
  std::size_t index = 0;  // among the call's arguments
  std::string prefix;     // "uint16:" or ""
  std::string pattern;
};

bool isPattern(const std::string& text) {
  return text.find_first_of("*?") != std::string::npos || (!text.empty() && text.front() == '@');
}

std::optional<InputsArgument> findInputs(const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const std::size_t colon = argument.find(':');
    if (colon != std::string::npos && isPattern(argument.substr(colon + 1)) &&
        qz::classFromName(argument.substr(0, colon)) != qzUNKNOWN_CLASS) {
      return InputsArgument{i, argument.substr(0, colon + 1), argument.substr(colon + 1)};
    }
    if (isPattern(argument)) return InputsArgument{i, "", argument};
  }
  return std::nullopt;
}

// The first folder glob could not read, and why.
struct GlobFailure {
  std::string folder;
  int error = 0;
};
thread_local GlobFailure globFailure;

int noteGlobFailure(const char* folder, int error) {
  if (globFailure.error == 0) globFailure = {folder, error};
  return 1;  // stop: a folder left out would drop its files without a word
}

std::vector<std::string> expandGlob(const std::string& pattern) {
  glob_t found{};
  globFailure = GlobFailure();
  const int status = glob(pattern.c_str(), GLOB_ERR | GLOB_NOSORT, noteGlobFailure, &found);
  std::vector<std::string> files;
  if (status == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) files.emplace_back(found.gl_pathv[i]);
  }
  globfree(&found);
  if (status == GLOB_ABORTED) {
    const std::string folder = quotedPart(globFailure.folder);
    if (globFailure.error == ENOENT || globFailure.error == ENOTDIR) {
      usageError("no files match " + quotedPart(pattern) + ": the folder " + folder +
                 " does not exist");
    }
    usageError("cannot read the folder " + folder + " of " + quotedPart(pattern) + ": " +
               std::strerror(globFailure.error));
  }
  if (status == GLOB_NOSPACE) throw std::bad_alloc();
  return files;
}

// An input as a file and its page: "stack.tif[3]" is stack.tif and "3";
// any other name is the file itself with no page.
std::pair<std::string, std::string> pageOfInput(const std::string& input) {
  try {
    const ImageSource source = imageSourceOf(input);
    if (source.page >= 0) return {source.path, std::to_string(source.page)};
  } catch (const UsageError&) {
    // A name that only looks like a selector is a name.
  }
  return {input, ""};
}

// Inputs in order of their files, and a file's pages by number.
bool inputBefore(const std::string& a, const std::string& b) {
  const auto [fileA, pageA] = pageOfInput(a);
  const auto [fileB, pageB] = pageOfInput(b);
  if (fileA != fileB) return fileA < fileB;
  if (pageA.size() != pageB.size()) return pageA.size() < pageB.size();
  return pageA < pageB;
}

// The files a pattern matches; "FILES[*]", for a format whose pages may be
// chosen, is every page of each file FILES matches. A file whose pages
// cannot be counted is given as it is, for its call to say why.
std::vector<std::string> expandPattern(const std::string& pattern) {
  const std::string everyPage = "[*]";
  const std::string files =
      pattern.substr(0, pattern.size() - std::min(pattern.size(), everyPage.size()));
  const FileFormat* format = formatOf(files);
  if (pattern.size() <= everyPage.size() ||
      pattern.compare(files.size(), everyPage.size(), everyPage) != 0 || format == nullptr ||
      !format->pages) {
    return expandGlob(pattern);
  }
  std::vector<std::string> pages;
  for (const std::string& file : expandGlob(files)) {
    long count = 0;
    try {
      count = imagePages(file);
    } catch (const UsageError&) {
      count = 0;
    }
    if (count <= 0) pages.push_back(file);
    for (long k = 0; k < count; ++k) pages.push_back(file + "[" + std::to_string(k) + "]");
  }
  return pages;
}

std::vector<std::string> readList(const std::string& list) {
  std::ifstream file;
  std::istream* input = &std::cin;
  if (list != "-") {
    file.open(list);
    if (!file) usageError("cannot open the list of inputs " + quotedPart(list));
    input = &file;
  }
  std::vector<std::string> files;
  bool first = true;
  for (std::string line; std::getline(*input, line); first = false) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A byte-order mark that some editors put before the first line.
    if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    if (line.find('\0') != std::string::npos) {
      usageError("the list of inputs " + quotedPart(list) + " holds a NUL byte");
    }
    if (!line.empty()) files.push_back(line);
  }
  if (input->bad()) usageError("cannot read the list of inputs " + quotedPart(list));
  return files;
}

// Files by identity, each with a name to show: a path may be spelt in many
// ways, and a file that exists may have several paths (hard links).
class Files {
 public:
  Files() = default;
  explicit Files(const std::vector<std::string>& names) {
    for (const std::string& name : names) add(identityOf(name), name);
  }
  void add(const FileIdentity& identity, const std::string& name) {
    byPath_.emplace(identity.path, name);
    if (identity.exists) byInode_.emplace(std::make_pair(identity.device, identity.inode), name);
  }
  std::optional<std::string> find(const FileIdentity& identity) const {
    if (const auto found = byPath_.find(identity.path); found != byPath_.end()) {
      return found->second;
    }
    if (!identity.exists) return std::nullopt;
    const auto found = byInode_.find(std::make_pair(identity.device, identity.inode));
    if (found != byInode_.end()) return found->second;
    return std::nullopt;
  }

 private:
  std::map<std::string, std::string> byPath_;
  std::map<std::pair<unsigned long long, unsigned long long>, std::string> byInode_;
};

// One worker process and the file it is on.
struct Worker {
  pid_t pid = -1;
  int toWorker = -1;    // its standard input
  int fromWorker = -1;  // its standard output
  std::string pending;  // bytes read, not yet a whole line
  std::optional<std::size_t> job;
};

std::string selfPath() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) usageError("cannot find qzrun's own program to start workers");
  return self.string();
}

Worker startWorker(const std::string& program, const std::vector<std::string>& arguments) {
  int input[2];
  int output[2];
  if (pipe2(input, O_CLOEXEC) != 0)
    usageError(std::string("cannot start a worker: ") + std::strerror(errno));
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    usageError(std::string("cannot start a worker: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  // The worker's own complaints are in its JSON lines; its standard error
  // would only repeat them.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The parent ignores SIGPIPE for its pipes; a worker starts with the
  // default, as any qzrun does.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  Worker worker;
  const int status =
      posix_spawn(&worker.pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(input[0]);
  close(output[1]);
  if (status != 0) {
    close(input[1]);
    close(output[0]);
    usageError(std::string("cannot start a worker: ") + std::strerror(status));
  }
  worker.toWorker = input[1];
  worker.fromWorker = output[0];
  return worker;
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// How a worker ended, for the file it was on.
std::string endText(pid_t pid) {
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(raw)) return "the worker ended by signal " + std::to_string(WTERMSIG(raw));
  return "the worker ended early with status " + std::to_string(WEXITSTATUS(raw));
}

struct Tally {
  std::size_t done = 0;
  std::size_t interrupted = 0;  // in a worker's hands when a signal came
  std::size_t moduleErrors = 0;
  std::size_t usageErrors = 0;
  Status worst = statusOk;
};

class Mapper {
 public:
  // lines[i] is the worker's line for input files[i]; the other inputs are
  // skipped, or refused with refusals[input].
  Mapper(const MapSettings& settings, std::string module, std::vector<std::string> lines,
         std::vector<std::size_t> files, std::vector<std::string> inputs,
         std::vector<std::optional<std::string>> outputs, std::vector<std::string> refusals,
         std::size_t skipped)
      : settings_(settings),
        module_(std::move(module)),
        lines_(std::move(lines)),
        files_(std::move(files)),
        inputs_(std::move(inputs)),
        outputs_(std::move(outputs)),
        refusals_(std::move(refusals)),
        skipped_(skipped) {}

  Status run(int jobs, const std::vector<std::string>& workerArguments) {
    const std::string program = selfPath();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t file = 0; file < refusals_.size(); ++file) {
      if (!refusals_[file].empty()) report(file, refusalLine(refusals_[file]));
    }
    // A signal from here on is the loop's to act on: the workers are told,
    // the files they hold counted as interrupted, and the summary printed.
    const int wake = deferInterruptions();
    std::vector<Worker> workers;
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(jobs), lines_.size());
    for (std::size_t i = 0; i < count; ++i)
      workers.push_back(startWorker(program, workerArguments));
    for (Worker& worker : workers) handOut(worker);

    while (true) {
      std::vector<pollfd> waiting;
      std::vector<Worker*> owners;
      for (Worker& worker : workers) {
        if (worker.job) {
          waiting.push_back({worker.fromWorker, POLLIN, 0});
          owners.push_back(&worker);
        }
      }
      if (waiting.empty()) break;
      if (wake >= 0) {
        waiting.push_back({wake, POLLIN, 0});
        owners.push_back(nullptr);
      }
      if (poll(waiting.data(), waiting.size(), -1) < 0 && errno != EINTR) {
        usageError(std::string("cannot wait for the workers: ") + std::strerror(errno));
      }
      if (interruption() != 0 && !told_) tellWorkers(workers);
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (waiting[i].revents == 0) continue;
        if (owners[i] != nullptr) {
          readFrom(*owners[i], program, workerArguments);
        } else {
          // Emptied, so that poll waits for the workers again.
          char drained[64];
          while (read(wake, drained, sizeof drained) > 0) {
          }
        }
      }
      showProgress();
    }
    for (Worker& worker : workers) stop(worker);
    progress_.clear();

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t failed = tally_.moduleErrors + tally_.usageErrors;
    std::string summary = "map: " + std::to_string(inputs_.size()) + " files, " +
                          std::to_string(tally_.done - failed) + " ok, " + std::to_string(failed) +
                          " failed (module errors " + std::to_string(tally_.moduleErrors) +
                          ", usage or file errors " + std::to_string(tally_.usageErrors) + ")";
    if (skipped_ > 0) summary += ", " + std::to_string(skipped_) + " skipped";
    if (interruption() != 0) {
      summary += ", " + std::to_string(tally_.interrupted) + " interrupted, " +
                 std::to_string(lines_.size() - next_) + " not started";
    }
    char timing[64];
    std::snprintf(timing, sizeof timing, ", %.3f s with %zu workers\n", seconds, count);
    // JSON keeps standard output to one line per file.
    std::fputs((summary + timing).c_str(), settings_.json ? stderr : stdout);
    std::fflush(nullptr);
    if (interruption() != 0) endByInterruption(interruption());
    return tally_.worst;
  }

 private:
  // Each worker is sent the signal that qzrun received; it removes its
  // temporary file and ends, and the file it held counts as interrupted.
  void tellWorkers(std::vector<Worker>& workers) {
    told_ = true;
    for (const Worker& worker : workers) {
      if (worker.pid > 0) kill(worker.pid, interruption());
    }
  }

  void handOut(Worker& worker) {
    if (next_ == lines_.size() || interruption() != 0) return;
    const std::size_t line = next_++;
    worker.job = files_[line];
    if (!writeAll(worker.toWorker, lines_[line] + "\n")) {
      // A worker that cannot take work has ended; its reading side says so.
      close(worker.toWorker);
      worker.toWorker = -1;
    }
  }

  void readFrom(Worker& worker, const std::string& program,
                const std::vector<std::string>& workerArguments) {
    char buffer[1 << 14];
    const ssize_t got = read(worker.fromWorker, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) return;
    if (got <= 0) {
      // The worker is gone with a file in hand: that file fails, and a new
      // worker takes the rest.
      const std::size_t job = *worker.job;
      close(worker.fromWorker);
      if (worker.toWorker >= 0) close(worker.toWorker);
      const std::string why = endText(worker.pid);
      worker = Worker();
      if (interruption() != 0) {
        ++tally_.interrupted;
        return;
      }
      report(job, failureLine(job, why));
      if (next_ < lines_.size()) {
        worker = startWorker(program, workerArguments);
        handOut(worker);
      }
      return;
    }
    worker.pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t end;
    while (worker.job && (end = worker.pending.find('\n')) != std::string::npos) {
      const std::string line = worker.pending.substr(0, end);
      worker.pending.erase(0, end + 1);
      const std::size_t job = *worker.job;
      worker.job.reset();
      report(job, nlohmann::ordered_json::parse(line, nullptr, false));
      handOut(worker);
    }
  }

  nlohmann::ordered_json refusalLine(const std::string& why) const {
    nlohmann::ordered_json line;
    line["module"] = module_;
    line["ok"] = false;
    line["status"] = static_cast<int>(statusUsageError);
    line["usage_error"] = why;
    return line;
  }

  nlohmann::ordered_json failureLine(std::size_t job, const std::string& why) const {
    nlohmann::ordered_json line;
    line["module"] = module_;
    line["ok"] = false;
    line["status"] = static_cast<int>(statusUsageError);
    line["usage_error"] = why + " while on " + quotedPart(inputs_[job]);
    return line;
  }

  void report(std::size_t job, const nlohmann::ordered_json& parsed) {
    nlohmann::ordered_json worker =
        parsed.is_object() ? parsed : failureLine(job, "unreadable reply");
    const int status = worker.value("status", static_cast<int>(statusUsageError));
    ++tally_.done;
    if (status == statusModuleError) ++tally_.moduleErrors;
    if (status >= statusUsageError) ++tally_.usageErrors;
    tally_.worst = std::max(tally_.worst, static_cast<Status>(std::min(status, 2)));

    progress_.clear();
    if (settings_.json) {
      // The worker's line with the input first; its batch line number means
      // nothing here.
      nlohmann::ordered_json line;
      line["module"] = worker.value("module", "");
      line["input"] = inputs_[job];
      for (auto& [key, value] : worker.items()) {
        if (key != "module" && key != "line") line[key] = value;
      }
      std::printf(
          "%s\n",
          line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    } else {
      std::fputs(textLines(job, worker).c_str(), status == statusOk ? stdout : stderr);
    }
    std::fflush(stdout);
  }

  std::string textLines(std::size_t job, const nlohmann::ordered_json& worker) const {
    const std::string name = inputs_[job] + ": ";
    // The module's warnings, error and qzrun's hint, worded as a call of
    // qzrun's own words them.
    CallReport call;
    call.module = worker.value("module", "");
    const int status = worker.value("status", static_cast<int>(statusUsageError));
    call.status = static_cast<Status>(std::min(status, static_cast<int>(statusUsageError)));
    call.called = status == statusModuleError;
    call.message = worker.value("message", "");
    call.identifier = worker.value("identifier", "");
    call.hint = worker.value("hint", "");
    if (worker.contains("warnings") && worker["warnings"].is_array()) {
      for (const auto& warning : worker["warnings"]) {
        if (warning.is_string()) call.warnings.push_back(warning.get<std::string>());
      }
    }
    std::string text = messageLines(call, name);
    if (status == statusModuleError) return text;
    if (status != statusOk) return text + name + "qzrun: " + worker.value("usage_error", "") + "\n";
    if (outputs_[job]) return text + inputs_[job] + " -> " + *outputs_[job] + "\n";
    std::string dims;
    for (const auto& d : worker["dims"]) dims += (dims.empty() ? "" : "x") + d.dump();
    return text + name + worker.value("class", "") + " " + dims + "\n";
  }

  void stop(Worker& worker) {
    if (worker.pid < 0) return;
    if (worker.toWorker >= 0) close(worker.toWorker);
    close(worker.fromWorker);
    int raw = 0;
    while (waitpid(worker.pid, &raw, 0) < 0 && errno == EINTR) {
    }
    worker = Worker();
  }

  void showProgress() {
    progress_.show(tally_.done, inputs_.size(), next_ > 0 ? inputs_[next_ - 1] : "");
  }

  const MapSettings& settings_;
  std::string module_;  // the function name
  std::vector<std::string> lines_;
  std::vector<std::size_t> files_;  // the input of each line
  std::vector<std::string> inputs_;
  std::vector<std::optional<std::string>> outputs_;
  std::vector<std::string> refusals_;
  std::size_t skipped_;
  std::size_t next_ = 0;  // the next line to hand out
  bool told_ = false;     // the workers were sent the signal
  Tally tally_;
  ProgressLine progress_;
};

}  // namespace

MapRequest parseMapRequest(const std::vector<std::string>& words) {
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
    } else if (word == "--json") {
      request.json = true;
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

std::vector<std::string> shardOf(const std::vector<std::string>& sorted, std::size_t shard,
                                 std::size_t shards) {
  const std::size_t count = sorted.size();
  // Slice k holds [(k-1)n/N, kn/N): sizes differ by one at most.
  const auto edge = [&](std::size_t k) {
    return static_cast<std::size_t>(static_cast<unsigned long long>(count) * k / shards);
  };
  return std::vector<std::string>(sorted.begin() + static_cast<std::ptrdiff_t>(edge(shard - 1)),
                                  sorted.begin() + static_cast<std::ptrdiff_t>(edge(shard)));
}

std::string outputFor(const std::string& outputTemplate, const std::string& input) {
  const auto [file, page] = pageOfInput(input);
  const fs::path path(file);
  const std::string name = path.filename().string();
  const std::string stem = path.stem().string();
  const std::string extension = path.extension().string();
  const std::string folder = path.parent_path().string();
  const std::map<std::string, std::string> fields = {
      {"name", name},
      {"stem", stem},
      {"ext", extension.empty() ? "" : extension.substr(1)},
      {"dir", folder.empty() ? "." : folder},
      {"page", page}};
  std::string output;
  for (std::size_t i = 0; i < outputTemplate.size(); ++i) {
    const char c = outputTemplate[i];
    if ((c == '{' || c == '}') && i + 1 < outputTemplate.size() && outputTemplate[i + 1] == c) {
      output += c;
      ++i;
    } else if (c == '{') {
      const std::size_t close = outputTemplate.find('}', i);
      if (close == std::string::npos) {
        usageError("the output template " + quotedPart(outputTemplate) + " has an unclosed '{'");
      }
      const std::string field = outputTemplate.substr(i + 1, close - i - 1);
      const auto found = fields.find(field);
      if (found == fields.end()) {
        usageError("the output template " + quotedPart(outputTemplate) + " has an unknown field {" +
                   field + "}: use {name}, {stem}, {ext}, {dir} or {page}");
      }
      output += found->second;
      i = close;
    } else if (c == '}') {
      usageError("the output template " + quotedPart(outputTemplate) + " has a '}' without '{'");
    } else {
      output += c;
    }
  }
  return output;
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
      struct stat input {};
      struct stat output {};
      if (stat(inputs[i].c_str(), &input) != 0 || stat(outputs[i]->c_str(), &output) != 0) continue;
      const bool newer = output.st_mtim.tv_sec != input.st_mtim.tv_sec
                             ? output.st_mtim.tv_sec > input.st_mtim.tv_sec
                             : output.st_mtim.tv_nsec > input.st_mtim.tv_nsec;
      skip[i] = newer && S_ISREG(output.st_mode);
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
  const SyncPolicy workerSync =
      syncPolicy() == SyncPolicy::each ? SyncPolicy::each : SyncPolicy::never;
  if (syncPolicy() == SyncPolicy::end) {
    for (const std::optional<std::string>& output : outputs) {
      if (!output) continue;
      const std::string folder = fs::path(*output).parent_path().string();
      noteWrittenFolder(folder.empty() ? "." : folder);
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
  shown.json = settings.json || request.json || call.json;
  Mapper mapper(shown, functionName(moduleFile), std::move(lines), std::move(files), inputs,
                std::move(outputs), std::move(refusals), skipped);
  return mapper.run(jobs, workerArguments);
}

}  // namespace qzrun
