// qzrun's command line and batch lines on any bytes: the bytes as a batch
// text cut into words and calls, and the same bytes cut at NUL into an
// argument vector for the option parser. Oracles: a clean refusal or a call
// that holds only words the line gave, in order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "support.h"
#include "usage_error.h"

namespace {

// True when every word of call appears in words, in the same order.
bool drawnFrom(const qzrun::CallSpec& call, const std::vector<std::string>& words) {
  auto at = words.begin();
  if (at == words.end() || *at != call.module) return false;
  for (const std::string& argument : call.arguments) {
    at = std::find(at + 1, words.end(), argument);
    if (at == words.end()) return false;
  }
  return true;
}

void checkCall(const std::vector<std::string>& words) {
  try {
    const qzrun::CallSpec call = qzrun::parseCall(words, 1);
    if (!drawnFrom(call, words)) fuzz::fail("a call holds words its line did not give");
    if (call.numResults < 0) fuzz::fail("a call asks for a negative count of results");
  } catch (const qzrun::UsageError&) {
  }
}

void checkBatch(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    try {
      const std::vector<std::string> words = qzrun::splitLine(line);
      // Only a quoted argument ('' or "") may be empty: blanks never make one.
      const bool quoted = line.find_first_of("'\"") != std::string_view::npos;
      for (const std::string& word : words) {
        if (word.empty() && !quoted) fuzz::fail("a batch line gave an empty word");
      }
      checkCall(words);
    } catch (const qzrun::UsageError&) {
    }
    start = end + 1;
  }
}

void checkCommandLine(std::string_view text) {
  std::vector<std::string> arguments{"qzrun"};
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    arguments.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  try {
    const qzrun::Options options =
        qzrun::parseOptions(static_cast<int>(arguments.size()), argv.data());
    if (options.numResults && *options.numResults < 0) {
      fuzz::fail("the options ask for a negative count of results");
    }
    if (!options.call.empty()) checkCall(qzrun::joinBrackets(options.call));
  } catch (const qzrun::UsageError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::AllocationBound bound((std::size_t{4} << 20) + 64 * size);
  checkBatch(text);
  checkCommandLine(text);
  return 0;
}
