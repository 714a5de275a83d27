// Command-line and batch-line parsing. Written by hand rather than with an
// option library: input arguments such as -5 or -inf look like options, and
// the options of a call may come among its free arguments.
#include "command.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "qzembed/limits.h"
#include "usage_error.h"
#include "workers/pool.h"

namespace qzrun {
namespace {

// The host's limits, which the Python package keeps too: a larger count is
// refused rather than quietly cut.
constexpr int maxNumResults = qz::maxResults;
constexpr int maxThreads = static_cast<int>(qz::maxThreads);
static_assert(qz::maxThreads == workers::maxThreads,
              "the hosts' thread limit is the most the modules' pools start");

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

struct Token {
  std::string text;
  bool quoted = false;  // given in quotes: never joined with its neighbours
};

// Joins each run of words that a matrix was cut into. A run starts at an
// unquoted word that opens more brackets than it closes, and takes the words
// after it while none of them is quoted, an option or opens a new bracket.
// A run whose bracket never closes stays apart, unless joinUnclosed (a
// batch line, where the blanks were in one text): then the literal reports
// the whole of what was written.
std::vector<std::string> joinTokens(const std::vector<Token>& tokens, bool joinUnclosed) {
  std::vector<std::string> joined;
  std::size_t i = 0;
  while (i < tokens.size()) {
    const Token& first = tokens[i];
    int depth = first.quoted ? 0 : bracketDepth(first.text);
    std::size_t end = i + 1;
    if (depth > 0) {
      std::size_t j = i + 1;
      for (; j < tokens.size() && depth > 0; ++j) {
        const Token& next = tokens[j];
        if (next.quoted || isOptionWord(next.text) || next.text.find('[') != std::string::npos) {
          break;
        }
        depth += bracketDepth(next.text);
      }
      if (depth == 0 || joinUnclosed) end = j;
    }
    std::string word = first.text;
    for (std::size_t k = i + 1; k < end; ++k) word += ' ' + tokens[k].text;
    joined.push_back(std::move(word));
    i = end;
  }
  return joined;
}

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

int parseCount(const std::string& option, const std::string& text, int low, int high) {
  int value = -1;
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), last, value);
  const bool digits = !text.empty() && std::isdigit(static_cast<unsigned char>(text[0]));
  if (!digits || ec != std::errc() || ptr != last || value < low || value > high) {
    usageError(option + " takes a count from " + std::to_string(low) + " to " +
               std::to_string(high) + ", not " + quotedPart(text));
  }
  return value;
}

bool isOptionWord(std::string_view word) {
  if (word == "-o" || word == "-h") return true;
  return word.size() > 2 && word[0] == '-' && word[1] == '-' &&
         std::isalpha(static_cast<unsigned char>(word[2]));
}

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
    const bool takesValue = name == "--nargout" || name == "--module-path" || name == "--batch" ||
                            name == "--threads" || name == "--sync";
    if (value && !takesValue) usageError("option " + quotedPart(name) + " takes no value");
    if (name == "--json") {
      options.json = true;
    } else if (name == "--help" || name == "-h") {
      options.help = true;
    } else if (name == "--version") {
      options.version = true;
    } else if (name == "--list") {
      options.list = true;
    } else if (name == "--nargout") {
      options.numResults = parseCount(name, valueOf(name, value), 0, maxNumResults);
    } else if (name == "--threads") {
      options.threads = parseCount(name, valueOf(name, value), 1, maxThreads);
    } else if (name == "--sync") {
      const std::string policy = valueOf(name, value);
      SyncPolicy named = SyncPolicy::each;
      if (!syncPolicyNamed(policy, named)) {
        usageError("--sync takes each, end or never, not " + quotedPart(policy));
      }
      options.sync = named;
    } else if (name == "--module-path") {
      options.modulePath.push_back(valueOf(name, value));
    } else if (name == "--batch") {
      if (options.batch) usageError("--batch is given twice");
      options.batch = valueOf(name, value);
    } else if (name == "-o") {
      usageError("-o OUT comes after MODULE");
    } else {
      usageError("unknown option " + quotedPart(word));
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
  bool nargoutSeen = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      // Every word after it is an input argument, whatever it looks like.
      call.arguments.insert(call.arguments.end(),
                            words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    std::string name = word;
    std::optional<std::string> value;
    splitOption(word, name, value);
    if (word == "-o" || name == "--nargout") {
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
        call.numResults = parseCount(name, *value, 0, maxNumResults);
      }
    } else if (word == "--json") {
      call.json = true;
    } else if (word == "--help" || word == "-h") {
      call.help = true;
    } else if (isOptionWord(word)) {
      usageError("unknown option " + quotedPart(word) + " after MODULE");
    } else {
      call.arguments.push_back(word);
    }
  }
  return call;
}

std::vector<std::string> splitLine(std::string_view line) {
  std::vector<Token> tokens;
  Token token;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (isSpace(c)) {
      if (inWord) tokens.push_back(std::move(token));
      token = Token();
      inWord = false;
    } else if (c == '\'' || c == '"') {
      // A quoted part, which may sit inside a word: a"b c"d is one word.
      const std::size_t close = [&] {
        for (std::size_t j = i + 1; j < line.size(); ++j) {
          if (c == '"' && line[j] == '\\' && j + 1 < line.size()) {
            ++j;
          } else if (line[j] == c) {
            return j;
          }
        }
        usageError(std::string("a ") + c + " is not closed");
      }();
      for (std::size_t j = i + 1; j < close; ++j) {
        if (c == '"' && line[j] == '\\' && (line[j + 1] == '"' || line[j + 1] == '\\')) ++j;
        token.text += line[j];
      }
      token.quoted = true;
      inWord = true;
      i = close;
    } else {
      token.text += c;
      inWord = true;
    }
  }
  if (inWord) tokens.push_back(std::move(token));
  return joinTokens(tokens, true);
}

std::vector<std::string> joinBrackets(const std::vector<std::string>& words) {
  std::vector<Token> tokens;
  for (const std::string& word : words) tokens.push_back({word, false});
  return joinTokens(tokens, false);
}

std::string quoteWord(std::string_view word) {
  std::string quoted = "\"";
  for (const char c : word) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

}  // namespace qzrun
