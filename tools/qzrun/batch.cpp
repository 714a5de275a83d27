// The batch form: each line of the file is split into words as a shell
// would (quotes, no expansion) and run as one call in the same session.
#include "batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "command.h"
#include "interruption.h"
#include "usage_error.h"

namespace qzrun {
namespace {

// A byte-order mark that some editors put before the first line.
void dropByteOrderMark(std::string& text, long number) {
  if (number == 1 && text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
}

bool isCallLine(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  return first != std::string::npos && text[first] != '#';
}

Status runLine(Session& session, std::string text, long number, const std::string& name) {
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (!isCallLine(text)) return statusOk;
  const std::string where = name + ":" + std::to_string(number) + ": ";
  // A NUL would cut a path short where the system reads it.
  if (text.find('\0') != std::string::npos) {
    return reportRefusedLine(session, "the line holds a NUL byte", where, number);
  }
  std::vector<std::string> words;
  try {
    words = splitLine(text);
  } catch (const UsageError& error) {
    return reportRefusedLine(session, error.what(), where, number);
  } catch (const std::bad_alloc&) {
    // Like a call that runs out of memory: this line fails, the batch goes on.
    return reportRefusedLine(session, "out of memory", where, number);
  }
  return runCall(session, words, where, number);
}

// The calls in a batch file, counted in a pass of its own so that memory
// stays the same whatever the length of the file.
std::size_t countCalls(std::istream& input) {
  std::size_t total = 0;
  long number = 0;
  for (std::string text; std::getline(input, text);) {
    dropByteOrderMark(text, ++number);
    total += isCallLine(text) ? 1 : 0;
  }
  return total;
}

Status runBatch(Session& session, std::istream& input, const std::string& name, bool seekable) {
  // A file is read twice, first to count its calls for the progress line;
  // standard input is taken line by line, as a pipe delivers it.
  std::size_t total = 0;
  if (seekable) {
    total = countCalls(input);
    if (input.bad()) usageError("cannot read the batch file " + name);
    input.clear();
    input.seekg(0);
  }
  noteBatch(name);
  Status worst = statusOk;
  std::size_t done = 0;
  long number = 0;
  for (std::string text; std::getline(input, text);) {
    dropByteOrderMark(text, ++number);
    noteBatchLine(number);
    if (isCallLine(text)) {
      session.progress.show(done++, total,
                            "line " + std::to_string(number) + ": " + text.substr(0, 60));
    }
    worst = std::max(worst, runLine(session, std::move(text), number, name));
  }
  if (input.bad()) usageError("cannot read the batch file " + name);
  session.progress.clear();
  return worst;
}

}  // namespace

Status runBatchFile(Session& session, const std::string& path) {
  if (path == "-") return runBatch(session, std::cin, "<stdin>", false);
  std::ifstream file(path, std::ios::binary);
  if (!file) usageError("cannot open the batch file " + quotedPart(path));
  session.baseFolder = std::filesystem::path(path).parent_path().string();
  // Only a regular file can be read twice; a pipe given by name (<(...))
  // is read once, as standard input is.
  struct stat status {};
  const bool regular = stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
  return runBatch(session, file, path, regular);
}

}  // namespace qzrun
