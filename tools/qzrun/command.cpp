// Command-line and batch-line parsing. Written by hand rather than with an
// option library: input arguments such as -5 or -inf look like options, and
// the -o OUT that ends a call follows free arguments.
#include "command.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "usage_error.h"

namespace qzrun {
namespace {

// Counts of results beyond this are surely mistakes; the host makes room
// for every slot requested.
constexpr int maxNumResults = 1024;

int parseNumResults(const std::string& text) {
  int value = -1;
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), last, value);
  if (text.empty() || ec != std::errc() || ptr != last || value < 0 || value > maxNumResults) {
    usageError("--nargout takes a count from 0 to " + std::to_string(maxNumResults) + ", not '" +
               text + "'");
  }
  return value;
}

// Splits "--name=value" into its parts; value is empty without '='.
bool splitOption(const std::string& word, std::string& name, std::optional<std::string>& value) {
  if (word.rfind("--", 0) != 0) return false;
  const std::size_t equals = word.find('=');
  name = word.substr(0, equals);
  if (equals != std::string::npos) value = word.substr(equals + 1);
  return true;
}

int bracketDepth(std::string_view word) {
  return static_cast<int>(std::count(word.begin(), word.end(), '[')) -
         static_cast<int>(std::count(word.begin(), word.end(), ']'));
}

}  // namespace

Options parseOptions(int argc, const char* const argv[]) {
  Options options;
  int i = 1;
  const auto valueOf = [&](const std::string& name, std::optional<std::string>& given) {
    if (given) return *given;
    if (i + 1 >= argc) usageError(name + " needs a value");
    return std::string(argv[++i]);
  };
  for (; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") {
      ++i;
      break;
    }
    if (word.size() < 2 || word[0] != '-') break;  // MODULE
    std::string name = word;
    std::optional<std::string> value;
    splitOption(word, name, value);
    const bool takesValue = name == "--nargout" || name == "--module-path" || name == "--batch";
    if (value && !takesValue) usageError("option " + name + " takes no value");
    if (name == "--json") {
      options.json = true;
    } else if (name == "--help" || name == "-h") {
      options.help = true;
    } else if (name == "--version") {
      options.version = true;
    } else if (name == "--nargout") {
      options.numResults = parseNumResults(valueOf(name, value));
    } else if (name == "--module-path") {
      options.modulePath.push_back(valueOf(name, value));
    } else if (name == "--batch") {
      if (options.batch) usageError("--batch is given twice");
      options.batch = valueOf(name, value);
    } else if (name == "-o") {
      usageError("-o OUT comes after MODULE and its arguments");
    } else {
      usageError("unknown option '" + word + "'");
    }
  }
  for (; i < argc; ++i) options.call.emplace_back(argv[i]);
  return options;
}

CallSpec parseCall(const std::vector<std::string>& words, int numResults) {
  if (words.empty()) usageError("no MODULE given");
  CallSpec call;
  call.module = words.front();
  call.numResults = numResults;
  bool tail = false;  // past the input arguments
  bool nargoutSeen = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    std::string name = word;
    std::optional<std::string> value;
    splitOption(word, name, value);
    if (word == "-o" || name == "--nargout") {
      tail = true;
      if (!value) {
        if (i + 1 == words.size()) usageError(name + " needs a value");
        value = words[++i];
      }
      if (word == "-o") {
        if (call.output) usageError("-o is given twice");
        call.output = *value;
      } else {
        if (nargoutSeen) usageError("--nargout is given twice");
        nargoutSeen = true;
        call.numResults = parseNumResults(*value);
      }
    } else if (tail) {
      usageError("'" + word + "' follows -o or --nargout; input arguments come before them");
    } else if (word.rfind("--", 0) == 0) {
      usageError("unknown option '" + word + "' after MODULE");
    } else {
      call.arguments.push_back(word);
    }
  }
  return call;
}

std::vector<std::string> splitLine(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  int depth = 0;
  bool inWord = false;
  for (const char c : line) {
    if (std::isspace(static_cast<unsigned char>(c)) && depth <= 0) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      depth = 0;
      continue;
    }
    if (c == '[') ++depth;
    if (c == ']') --depth;
    word += c;
    inWord = true;
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> joinBrackets(const std::vector<std::string>& words) {
  std::vector<std::string> joined;
  int depth = 0;
  for (const std::string& word : words) {
    if (depth > 0) {
      joined.back() += ' ';
      joined.back() += word;
    } else {
      joined.push_back(word);
      depth = 0;
    }
    depth += bracketDepth(word);
  }
  return joined;
}

}  // namespace qzrun
