// The worker processes of a map: each a qzrun of its own reading calls as
// a batch on its standard input. The parent hands one file at a time to
// each idle worker over a pipe and reads back the worker's JSON line, so a
// slow file never holds up the others and a worker that dies costs only the
// file it was on.
#include "map_workers.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "file_error.h"
#include "files.h"
#include "interruption.h"
#include "map_placing.h"
#include "progress.h"
#include "report.h"
#include "usage_error.h"

extern char** environ;

namespace fs = std::filesystem;

namespace qzrun {
namespace {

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
    // As many syncs at once as workers make results, at most 16.
    if (settings_.placesResults && count > 0) {
      placing_ =
          std::make_unique<MapPlacing>(static_cast<unsigned>(std::min<std::size_t>(count, 16)));
    }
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
      const bool placingInHand = placing_ && placing_->inHand() > 0;
      if (waiting.empty() && !placingInHand) break;
      if (wake >= 0) {
        waiting.push_back({wake, POLLIN, 0});
        owners.push_back(nullptr);
      }
      const std::size_t placedAt = waiting.size();
      if (placing_) {
        waiting.push_back({placing_->wakeFd(), POLLIN, 0});
        owners.push_back(nullptr);
      }
      if (poll(waiting.data(), waiting.size(), -1) < 0 && errno != EINTR) {
        usageError(std::string("cannot wait for the workers: ") + std::strerror(errno));
      }
      if (interruption() != 0 && !told_) {
        tellWorkers(workers);
        if (placing_) placing_->abandon();
      }
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (waiting[i].revents == 0) continue;
        if (owners[i] != nullptr) {
          readFrom(*owners[i], program, workerArguments);
        } else if (i == placedAt) {
          reportPlaced();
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
    placing_.reset();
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
      nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(line, nullptr, false);
      if (!place(job, parsed)) report(job, parsed);
      handOut(worker);
    }
  }

  // A result the worker handed over whole, unplaced: synced and put in
  // place by placing_, and reported once it is; false for any other line.
  bool place(std::size_t job, nlohmann::ordered_json& line) {
    if (!placing_ || !line.is_object() || !line.contains("placing")) return false;
    const nlohmann::ordered_json placing = line["placing"];
    line.erase("placing");
    if (!placing.is_object() || !placing.contains("temporary") || !placing.contains("target") ||
        !placing["temporary"].is_string() || !placing["target"].is_string()) {
      return false;
    }
    placing_->add(job, placing["temporary"].get<std::string>(),
                  placing["target"].get<std::string>());
    held_.emplace(job, std::move(line));
    return true;
  }

  // The results placed since the last look: each reported as the worker
  // said, or as a failed write (the old file kept), or counted as
  // interrupted when a signal came before its rename.
  void reportPlaced() {
    for (const MapPlacing::Placed& placed : placing_->take()) {
      const auto found = held_.find(placed.job);
      if (found == held_.end()) continue;
      nlohmann::ordered_json line = std::move(found->second);
      held_.erase(found);
      if (placed.interrupted) {
        ++tally_.interrupted;
        continue;
      }
      if (placed.error != 0) {
        line["ok"] = false;
        line["status"] = static_cast<int>(statusUsageError);
        line["usage_error"] =
            fileMessage("output", outputs_[placed.job].value_or(""), FileAccess::write,
                        placed.inPlace ? folderSyncFailure(placed.error)
                                       : std::string(std::strerror(placed.error)));
        line["output"] = nullptr;
      }
      report(placed.job, line);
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
  std::size_t next_ = 0;                                // the next line to hand out
  bool told_ = false;                                   // the workers were sent the signal
  std::unique_ptr<MapPlacing> placing_;                 // under --sync each
  std::map<std::size_t, nlohmann::ordered_json> held_;  // the lines of results being placed
  Tally tally_;
  ProgressLine progress_;
};

}  // namespace

Status runWorkers(const MapSettings& settings, MapWork work, int jobs,
                  const std::vector<std::string>& workerArguments) {
  Mapper mapper(settings, std::move(work.module), std::move(work.lines), std::move(work.files),
                std::move(work.inputs), std::move(work.outputs), std::move(work.refusals),
                work.skipped);
  return mapper.run(jobs, workerArguments);
}

}  // namespace qzrun
