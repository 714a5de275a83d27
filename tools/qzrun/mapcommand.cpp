// The map form. The parent expands the inputs, takes its shard, names
// the outputs and checks them all before any call; then it hands one file at
// a time to each idle worker over a pipe and reads back the worker's JSON
// line, so a slow file never holds up the others and a worker that dies
// costs only the file it was on.
#include "mapcommand.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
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
#include "modules.h"
#include "usage_error.h"

extern char** environ;

namespace fs = std::filesystem;

namespace qzrun {
namespace {

constexpr int maxJobs = 1024;

std::size_t parseShardPart(const std::string& text, const std::string& whole) {
  std::size_t value = 0;
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    usageError("--shard takes K/N, the Kth of N slices (1 <= K <= N), not '" + whole + "'");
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

std::vector<std::string> expandGlob(const std::string& pattern) {
  glob_t found{};
  const int status = glob(pattern.c_str(), GLOB_ERR | GLOB_NOSORT, nullptr, &found);
  std::vector<std::string> files;
  if (status == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) files.emplace_back(found.gl_pathv[i]);
  }
  globfree(&found);
  if (status == GLOB_ABORTED) usageError("cannot read a folder of '" + pattern + "'");
  if (status == GLOB_NOSPACE) throw std::bad_alloc();
  return files;
}

std::vector<std::string> readList(const std::string& list) {
  std::ifstream file;
  std::istream* input = &std::cin;
  if (list != "-") {
    file.open(list);
    if (!file) usageError("cannot open the list of inputs '" + list + "'");
    input = &file;
  }
  std::vector<std::string> files;
  for (std::string line; std::getline(*input, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('\0') != std::string::npos) {
      usageError("the list of inputs '" + list + "' holds a NUL byte");
    }
    if (!line.empty()) files.push_back(line);
  }
  if (input->bad()) usageError("cannot read the list of inputs '" + list + "'");
  return files;
}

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
  std::size_t moduleErrors = 0;
  std::size_t usageErrors = 0;
  Status worst = statusOk;
};

class Mapper {
 public:
  Mapper(const MapSettings& settings, std::string module, std::vector<std::string> lines,
         std::vector<std::string> inputs, std::vector<std::optional<std::string>> outputs)
      : settings_(settings),
        module_(std::move(module)),
        lines_(std::move(lines)),
        inputs_(std::move(inputs)),
        outputs_(std::move(outputs)),
        progress_(isatty(STDERR_FILENO) != 0) {}

  Status run(int jobs, const std::vector<std::string>& workerArguments) {
    const std::string program = selfPath();
    const auto start = std::chrono::steady_clock::now();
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
      if (poll(waiting.data(), waiting.size(), -1) < 0) {
        if (errno == EINTR) continue;
        usageError(std::string("cannot wait for the workers: ") + std::strerror(errno));
      }
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (waiting[i].revents != 0) readFrom(*owners[i], program, workerArguments);
      }
      showProgress(start);
    }
    for (Worker& worker : workers) stop(worker);
    clearProgress();

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t failed = tally_.moduleErrors + tally_.usageErrors;
    char summary[256];
    std::snprintf(summary, sizeof summary,
                  "map: %zu files, %zu ok, %zu failed (module errors %zu, usage or file errors "
                  "%zu), %.3f s with %zu workers\n",
                  inputs_.size(), tally_.done - failed, failed, tally_.moduleErrors,
                  tally_.usageErrors, seconds, count);
    // JSON keeps standard output to one line per file.
    std::fputs(summary, settings_.json ? stderr : stdout);
    return tally_.worst;
  }

 private:
  void handOut(Worker& worker) {
    if (next_ == lines_.size()) return;
    worker.job = next_++;
    if (!writeAll(worker.toWorker, lines_[*worker.job] + "\n")) {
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
      report(job, failureLine(job, why));
      worker = Worker();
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

  nlohmann::ordered_json failureLine(std::size_t job, const std::string& why) const {
    nlohmann::ordered_json line;
    line["module"] = module_;
    line["ok"] = false;
    line["status"] = static_cast<int>(statusUsageError);
    line["usage_error"] = why + " while on '" + inputs_[job] + "'";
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

    clearProgress();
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
    const std::string module = worker.value("module", "");
    std::string text;
    if (worker.contains("warnings") && worker["warnings"].is_array()) {
      for (const auto& warning : worker["warnings"]) {
        text += name + "warning: " + module + ": " + warning.get<std::string>() + "\n";
      }
    }
    const int status = worker.value("status", static_cast<int>(statusUsageError));
    if (status == statusModuleError) {
      text += name + "error: " + module + ": " + worker.value("message", "");
      const std::string identifier = worker.value("identifier", "");
      if (!identifier.empty()) text += " [" + identifier + "]";
      text += "\n";
    } else if (status != statusOk) {
      text += name + "qzrun: " + worker.value("usage_error", "") + "\n";
    } else if (outputs_[job]) {
      text += inputs_[job] + " -> " + *outputs_[job] + "\n";
    } else {
      std::string dims;
      for (const auto& d : worker["dims"]) dims += (dims.empty() ? "" : "x") + d.dump();
      text += name + worker.value("class", "") + " " + dims + "\n";
    }
    const std::string hint = worker.value("hint", "");
    if (!hint.empty()) text += name + (hint.rfind("usage: ", 0) == 0 ? "" : "hint: ") + hint + "\n";
    return text;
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

  void showProgress(std::chrono::steady_clock::time_point start) {
    if (!progress_) return;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string current = next_ > 0 ? inputs_[next_ - 1] : "";
    std::fprintf(stderr, "\r\033[K%zu/%zu  %.1f s  %s", tally_.done, inputs_.size(), elapsed,
                 current.c_str());
    std::fflush(stderr);
    progressShown_ = true;
  }

  void clearProgress() {
    if (!progressShown_) return;
    std::fputs("\r\033[K", stderr);
    progressShown_ = false;
  }

  const MapSettings& settings_;
  std::string module_;  // the function name
  std::vector<std::string> lines_;
  std::vector<std::string> inputs_;
  std::vector<std::optional<std::string>> outputs_;
  std::size_t next_ = 0;
  Tally tally_;
  bool progress_;
  bool progressShown_ = false;
};

}  // namespace

int availableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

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
        usageError("--shard takes K/N, the Kth of N slices (1 <= K <= N), not '" + value + "'");
      }
      request.shard = parseShardPart(value.substr(0, slash), value);
      request.shards = parseShardPart(value.substr(slash + 1), value);
      if (request.shard < 1 || request.shard > request.shards) {
        usageError("--shard takes K/N, the Kth of N slices (1 <= K <= N), not '" + value + "'");
      }
    } else if (word == "--dry-run") {
      request.dryRun = true;
    } else if (word == "--json") {
      request.json = true;
    } else if (isOptionWord(word)) {
      usageError("unknown option '" + word + "' of map");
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
  const fs::path path(input);
  const std::string name = path.filename().string();
  const std::string stem = path.stem().string();
  const std::string extension = path.extension().string();
  const std::string folder = path.parent_path().string();
  const std::map<std::string, std::string> fields = {
      {"name", name},
      {"stem", stem},
      {"ext", extension.empty() ? "" : extension.substr(1)},
      {"dir", folder.empty() ? "." : folder}};
  std::string output;
  for (std::size_t i = 0; i < outputTemplate.size(); ++i) {
    const char c = outputTemplate[i];
    if ((c == '{' || c == '}') && i + 1 < outputTemplate.size() && outputTemplate[i + 1] == c) {
      output += c;
      ++i;
    } else if (c == '{') {
      const std::size_t close = outputTemplate.find('}', i);
      if (close == std::string::npos) {
        usageError("the output template '" + outputTemplate + "' has an unclosed '{'");
      }
      const std::string field = outputTemplate.substr(i + 1, close - i - 1);
      const auto found = fields.find(field);
      if (found == fields.end()) {
        usageError("the output template '" + outputTemplate + "' has an unknown field {" + field +
                   "}: use {name}, {stem}, {ext} or {dir}");
      }
      output += found->second;
      i = close;
    } else if (c == '}') {
      usageError("the output template '" + outputTemplate + "' has a '}' without '{'");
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
                                     : expandGlob(inputsArgument->pattern);
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  if (all.empty()) usageError("no files match '" + inputsArgument->pattern + "'");
  const std::vector<std::string> inputs = shardOf(all, request.shard, request.shards);

  std::vector<std::optional<std::string>> outputs(inputs.size());
  if (call.output) {
    std::map<std::string, std::string> taken;
    const std::set<std::string> given(all.begin(), all.end());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const std::string output = outputFor(*call.output, inputs[i]);
      const auto [at, fresh] = taken.emplace(output, inputs[i]);
      if (!fresh) {
        usageError("the output template '" + *call.output + "' gives '" + output + "' for both '" +
                   at->second + "' and '" + inputs[i] + "'");
      }
      if (given.count(output) != 0) {
        usageError("the output template '" + *call.output + "' gives '" + output +
                   "', which is one of the inputs");
      }
      const fs::path folder = fs::path(output).parent_path();
      std::error_code error;
      if (!folder.empty() && !fs::is_directory(folder, error)) {
        usageError("the output folder '" + folder.string() + "' does not exist");
      }
      outputs[i] = output;
    }
  }

  if (request.dryRun) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      std::printf("%s%s%s\n", inputs[i].c_str(), outputs[i] ? " -> " : "",
                  outputs[i] ? outputs[i]->c_str() : "");
    }
    return statusOk;
  }

  // The module is found once, here, so every worker loads the same file.
  const std::string module = locateModule(call.module, settings.searchPath);
  const std::string moduleFile = fs::absolute(module).string();
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].find_first_of("\n\r") != std::string::npos) {
      usageError("an input name holds a line break, which a worker cannot be given: '" + inputs[i] +
                 "'");
    }
    std::string line = quoteWord(moduleFile);
    for (std::size_t a = 0; a < call.arguments.size(); ++a) {
      const std::string argument =
          a == inputsArgument->index ? inputsArgument->prefix + inputs[i] : call.arguments[a];
      line += " " + quoteWord(argument);
    }
    if (outputs[i]) line += " -o " + quoteWord(*outputs[i]);
    lines.push_back(line);
  }

  std::vector<std::string> workerArguments = {
      "qzrun", "--json", "--nargout", std::to_string(call.numResults), "--batch", "-"};
  const int jobs = request.jobs > 0 ? request.jobs : availableCores();
  // Workers side by side each take one core unless the module threads were
  // set: more would only contend.
  if (!settings.threadsGiven && jobs > 1) setenv("QZ_NUM_THREADS", "1", 1);
  // A worker that ends while a line is on its way must not end the parent.
  std::signal(SIGPIPE, SIG_IGN);
  MapSettings shown = settings;
  shown.json = settings.json || request.json || call.json;
  Mapper mapper(shown, functionName(moduleFile), std::move(lines), inputs, std::move(outputs));
  return mapper.run(jobs, workerArguments);
}

}  // namespace qzrun
