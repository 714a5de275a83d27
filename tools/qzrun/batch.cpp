// The batch form: each line of the file is split into words as a shell
// would (quotes, no expansion) and run as one call in the same session.
#include "batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "command.h"
#include "files.h"
#include "interruption.h"
#include "usage_error.h"

namespace qzrun {
namespace {

// A byte-order mark that some editors put before the first line.
void dropByteOrderMark(std::string& text, long number) {
  if (number == 1 && text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
}

// The longest line a batch may hold. A longer one is refused with its
// number and skipped to its end in memory that stays this size (a file
// with no line break, such as /dev/zero, never makes it grow), and the
// batch goes on with the next line.
constexpr std::size_t maxLineBytes = std::size_t{64} << 20;
constexpr const char* longLineText =
    "the line is longer than 64 MiB, the most a batch line may hold";

// The next line of input, without its line break, into text; false at the
// end of the input. A line longer than maxLineBytes sets *tooLong and
// leaves text empty.
bool readLine(std::istream& input, std::string& text, bool* tooLong) {
  text.clear();
  *tooLong = false;
  std::streambuf* from = input.rdbuf();
  bool any = false;
  for (int c = from->sbumpc(); c != std::char_traits<char>::eof(); c = from->sbumpc()) {
    any = true;
    if (c == '\n') return true;
    if (*tooLong) continue;
    if (text.size() == maxLineBytes) {
      *tooLong = true;
      std::string().swap(text);
      continue;
    }
    // A long line moves once into room for the longest, rather than
    // doubling, which would hold one and a half times the limit at once.
    if (text.size() == std::size_t{1} << 20) text.reserve(maxLineBytes);
    text.push_back(static_cast<char>(c));
  }
  input.setstate(std::ios::eofbit);
  return any;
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
  std::string text;
  for (bool tooLong = false; readLine(input, text, &tooLong);) {
    dropByteOrderMark(text, ++number);
    total += tooLong || isCallLine(text) ? 1 : 0;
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
  std::string text;
  for (bool tooLong = false; readLine(input, text, &tooLong);) {
    dropByteOrderMark(text, ++number);
    noteBatchLine(number);
    if (tooLong) {
      session.progress.show(done++, total, "line " + std::to_string(number));
      worst =
          std::max(worst, reportRefusedLine(session, longLineText,
                                            name + ":" + std::to_string(number) + ": ", number));
      continue;
    }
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
  if (path == "-") return runBatch(session, standardInput(), "<stdin>", false);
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
