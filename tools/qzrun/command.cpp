// Command-line and batch-line parsing. Written by hand rather than with an
// option library: input arguments such as -5 or -inf look like options, and
// the options of a call may come among its free arguments.
#include "command.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "usage_error.h"
#include "workers/pool.h"

namespace qzrun {
namespace {

// The pools start no more threads than this, the host's limit, which the
// Python package keeps too: a larger count is refused rather than quietly
// cut.
constexpr int maxThreads = static_cast<int>(qz::maxThreads);
// Stops the build when one of the two limits changes alone. parseCount takes maxThreads as the top
// of --threads, so a count accepted here stays one the pools can start.
static_assert(qz::maxThreads == workers::maxThreads,
              "the hosts' thread limit is the most the modules' pools start");

// Splits "--name=value" into its parts; value is empty without '='.
bool splitOption(const std::string& word, std::string& name, std::optional<std::string>& value) {
  // Without the two dashes, name and value stay as the caller set them; that is why callers first
  // store the whole word in name.
  if (word.rfind("--", 0) != 0) return false;
  // The cut is at the first '=', so --module-path=a=b gives the value "a=b". A trailing '=', as in
  // --sync=, gives an empty value, which is not the same as none.
  const std::size_t equals = word.find('=');
  name = word.substr(0, equals);
  if (equals != std::string::npos) value = word.substr(equals + 1);
  return true;
}

// Net count of brackets left open: "[[1" gives 2, "[1]" gives 0, "2]" gives -1. joinTokens adds
// these up along a run until they reach 0.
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
    // A quoted word counts as depth 0, so it starts no run and is copied as it stands.
    int depth = first.quoted ? 0 : bracketDepth(first.text);
    std::size_t end = i + 1;
    if (depth > 0) {
      std::size_t j = i + 1;
      // The loop ends with j one past the word that closed the bracket, or at the word that
      // stopped the run. Both serve as the exclusive end below.
      for (; j < tokens.size() && depth > 0; ++j) {
        const Token& next = tokens[j];
        // Given "[1", "[2", "3]", the run from "[1" stops at "[2", which can then start its own
        // run and become "[2 3]".
        if (next.quoted || isOptionWord(next.text) || next.text.find('[') != std::string::npos) {
          break;
        }
        depth += bracketDepth(next.text);
      }
      // When the run is not joined, end stays i + 1: only the first word is emitted, and the words
      // after it are looked at again, each as a possible start.
      if (depth == 0 || joinUnclosed) end = j;
    }
    std::string word = first.text;
    // One blank goes between the parts, so "[1", "2;", "3", "4]" become "[1 2; 3 4]" however wide
    // the gaps were.
    for (std::size_t k = i + 1; k < end; ++k) word += ' ' + tokens[k].text;
    joined.push_back(std::move(word));
    i = end;
  }
  return joined;
}

// The cast is needed because std::isspace is undefined for negative values, which bytes above 127
// have where char is signed.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

const std::vector<OptionInfo>& optionTable() {
  const std::string threads = std::to_string(maxThreads);
  // Built on the first call and kept for the life of the program, so the row pointers findOption
  // hands out stay valid. In each row the third field names the value and is null for an option
  // that takes none; the fourth is the mask of places where the option is allowed.
  static const std::vector<OptionInfo> rows = {
      {"-o", nullptr, "OUT", afterModule,
       "write the result to OUT, in the format its extension names (the table of files "
       "below); in map, a TEMPLATE"},
      {"--nargout", nullptr, "N", beforeModule | afterModule | afterMap,
       "the count of results requested, 0 to " + std::to_string(maxNumResults) + " (default 1)"},
      {"--module-path", nullptr, "DIR", beforeModule | afterMap,
       "look for modules in DIR first; may be given again"},
      {"--threads", nullptr, "N", beforeModule | afterMap,
       "worker threads a module may use for one call, 1 to " + threads +
           " (1: none); sets QZ_NUM_THREADS for the modules, which start at most " + threads +
           " whatever it says"},
      {"--sync", nullptr, "WHEN", beforeModule | afterMap,
       "when results reach the disk: each (default: every file's data, then its name, before "
       "the next call; a power cut leaves each output old or new and whole), end (renamed at "
       "once, the disks synced once before qzrun exits; a power cut before then may leave "
       "outputs of the run missing, empty or partial), never (the system's own time)"},
      {"--compress", nullptr, "CODEC", beforeModule | afterModule | afterMap,
       std::string("how TIFF outputs are compressed: none (the default), deflate, zstd or lzw; "
                   "lossless, integers with horizontal differencing (predictor 2), floating "
                   "point with byte differencing (predictor 3); before MODULE or after map, for "
                   "every call that does not say")},
      {"--json", nullptr, nullptr, beforeModule | afterModule | afterMap,
       "one line of JSON per call on standard output: module, line (in a batch), ok, status, "
       "identifier, message, warnings, class, complex, dims, values (of a result of at most 10 "
       "elements), output, pages or page (of a stack), usage_error, seconds (the module call "
       "alone), hint, and for pixquot "
       "division (the wrapper's function or \"kernel\"); in map, input (the file's name)"},
      {"--batch", nullptr, "FILE", beforeModule,
       "one call per line: MODULE [ARG ...] [-o OUT] [--nargout N]; blank lines and lines "
       "starting with # are skipped; words may be quoted, 'my image.png' or \"my image.png\"; "
       "relative paths are taken from FILE's folder (standard input: the current one); modules "
       "stay loaded, so their caches live from line to line; each printed line starts FILE:LINE:"},
      {"--list", nullptr, nullptr, beforeModule,
       "the modules found: name, file, what the known ones do"},
      {"--help", "-h", nullptr, beforeModule | afterModule | afterMap,
       "this help; after MODULE, the module's usage; after map, map's"},
      {"--version", nullptr, nullptr, beforeModule, "qzrun's version"},
      {"-j", "--jobs", "N", ofMapOnly,
       "worker processes, 1 to " + std::to_string(maxJobs) +
           " (default: the cores available); each runs its module with one thread unless "
           "--threads or QZ_NUM_THREADS says otherwise"},
      {"--shard", nullptr, "K/N", ofMapOnly,
       "only the Kth of N slices of the sorted inputs (1 <= K <= N), for a cluster's array "
       "job; the N slices cover every file once"},
      {"--dry-run", nullptr, nullptr, ofMapOnly,
       "print each input and its output, and run nothing"},
      {"--skip-existing", nullptr, nullptr, ofMapOnly,
       "make no output that exists and is newer than its input, so a stopped run picks up "
       "where it was"},
  };
  return rows;
}

const OptionInfo* findOption(const std::string& word) {
  // Only words with two dashes are cut at '=': --nargout=2 finds the --nargout row, while -o=x
  // matches nothing.
  const std::string name = word.rfind("--", 0) == 0 ? word.substr(0, word.find('=')) : word;
  for (const OptionInfo& row : optionTable()) {
    if (name == row.name || (row.alias != nullptr && name == row.alias)) return &row;
  }
  return nullptr;
}

// Stores one option by its row's main name, so -h arrives as --help. value must not be null for a
// row that names a value, since those branches dereference it. Returns false, with options
// unchanged, for rows it has no branch for, such as --shard. A repeated --threads or --sync keeps
// the last value, --module-path adds up in the order given, and a second --batch is refused.
bool takeOption(Options& options, const OptionInfo& row, const std::string* value) {
  const std::string name = row.name;
  if (name == "--json") {
    options.json = true;
  } else if (name == "--help") {
    options.help = true;
  } else if (name == "--version") {
    options.version = true;
  } else if (name == "--list") {
    options.list = true;
  } else if (name == "--nargout") {
    options.numResults = parseCount(name, *value, 0, maxNumResults);
  } else if (name == "--threads") {
    options.threads = parseCount(name, *value, 1, maxThreads);
  } else if (name == "--sync") {
    SyncPolicy named = SyncPolicy::each;
    if (!syncPolicyNamed(*value, named)) {
      usageError("--sync takes each, end or never, not " + quotedPart(*value));
    }
    options.sync = named;
  } else if (name == "--compress") {
    options.compression = parseCompression(*value);
  } else if (name == "--module-path") {
    options.modulePath.push_back(*value);
  } else if (name == "--batch") {
    if (options.batch) usageError("--batch is given twice");
    options.batch = *value;
  } else {
    return false;
  }
  return true;
}

// Accepts plain digits only. from_chars alone would take "-0" as 0, hence the check of the first
// character; ptr != last refuses "4x", and ec refuses a number too large for int. The empty string
// fails the digit test before text[0] is read.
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

Compression parseCompression(const std::string& text) {
  Compression compression = Compression::none;
  if (!compressionNamed(text, &compression)) {
    usageError(std::string("--compress takes ") + compressionWords() + ", not " + quotedPart(text));
  }
  return compression;
}

// Tells options from input arguments by shape alone: a letter must follow the two dashes. So -5,
// -inf, - and -- are not options, while --foo is one even though no row has it, which lets
// parseCall refuse it.
bool isOptionWord(std::string_view word) {
  if (word == "-o" || word == "-h") return true;
  return word.size() > 2 && word[0] == '-' && word[1] == '-' &&
         std::isalpha(static_cast<unsigned char>(word[2]));
}

Options parseOptions(int argc, const char* const argv[]) {
  Options options;
  int i = 1;
  // Returns the value after '=' if there was one, otherwise the next word, whatever it looks like.
  // It advances the loop's own i, so that word is not read again as an option.
  const auto valueOf = [&](const std::string& name, std::optional<std::string>& given) {
    if (given) return *given;
    if (i + 1 >= argc) usageError(name + " needs a value");
    return std::string(argv[++i]);
  };
  for (; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") {
      // Steps over the -- itself, so that the word after it is taken as MODULE.
      ++i;
      break;
    }
    if (word.size() < 2 || word[0] != '-') break;  // MODULE
    std::string name = word;
    std::optional<std::string> value;
    splitOption(word, name, value);
    const OptionInfo* row = findOption(word);
    // Covers both unknown words and known options in the wrong place. Once -o is dealt with, the
    // known rows left are those of map, so the message can point there.
    if (row == nullptr || (row->places & beforeModule) == 0) {
      if (name == "-o") usageError("-o OUT comes after MODULE");
      if (row != nullptr)
        usageError(quotedPart(name) + " is an option of map: qzrun map " + name + " ...");
      usageError("unknown option " + quotedPart(word));
    }
    if (value && row->value == nullptr)
      usageError("option " + quotedPart(name) + " takes no value");
    if (row->value != nullptr) value = valueOf(name, value);
    // The result can be ignored because takeOption has a branch for every row marked beforeModule.
    // A new row with that mark needs a branch too, or it would be accepted without effect.
    takeOption(options, *row, value ? &*value : nullptr);
  }
  for (; i < argc; ++i) options.call.emplace_back(argv[i]);
  return options;
}

// Reads options and arguments in one pass, in any order after MODULE. numResults is the count used
// unless --nargout replaces it.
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
    if (word == "-o" || name == "--nargout" || name == "--compress") {
      if (!value) {
        if (i + 1 == words.size()) usageError(name + " needs a value");
        // The next word is taken as the value unexamined and skipped by the loop.
        value = words[++i];
      }
      if (word == "-o") {
        if (call.output) usageError("-o is given twice");
        call.output = *value;
      } else if (name == "--compress") {
        if (call.compression) usageError("--compress is given twice");
        call.compression = parseCompression(*value);
      } else {
        // call.numResults already holds a default, so it cannot show whether the option was given;
        // the flag does.
        if (nargoutSeen) usageError("--nargout is given twice");
        nargoutSeen = true;
        call.numResults = parseCount(name, *value, 0, maxNumResults);
      }
    } else if (word == "--json") {
      call.json = true;
    } else if (word == "--help" || word == "-h") {
      call.help = true;
    } else if (isOptionWord(word)) {
      // Options that are valid only before MODULE, such as --threads, end here too, as does
      // --json=1, because --json is matched as a whole word.
      usageError("unknown option " + quotedPart(word) + " after MODULE");
    } else {
      // Negative numbers and -inf arrive here as arguments.
      call.arguments.push_back(word);
    }
  }
  return call;
}

// Splits at blanks outside quotes, then rejoins matrices: lutquot [1 2; 3 4] 'my f.png' gives
// three words. A blank line gives none.
std::vector<std::string> splitLine(std::string_view line) {
  std::vector<Token> tokens;
  Token token;
  // Kept apart from token.text because an empty pair of quotes is a word too, with no text to show
  // for it.
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (isSpace(c)) {
      if (inWord) tokens.push_back(std::move(token));
      // A moved-from string has no specified content, so the token is reset before the next word.
      token = Token();
      inWord = false;
    } else if (c == '\'' || c == '"') {
      // A quoted part, which may sit inside a word: a"b c"d is one word.
      const std::size_t close = [&] {
        for (std::size_t j = i + 1; j < line.size(); ++j) {
          // Within double quotes a backslash hides the next character from the search, so \" does
          // not close the part. Single quotes have no escapes.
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
      // Marks the whole word, even if only part of it was in quotes, so joinTokens leaves it
      // alone.
      token.quoted = true;
      inWord = true;
      // The loop's ++i then passes the closing quote, and text right after it continues the same
      // word.
      i = close;
    } else {
      token.text += c;
      inWord = true;
    }
  }
  // The last word has no blank after it to end it.
  if (inWord) tokens.push_back(std::move(token));
  return joinTokens(tokens, true);
}

// For words already split elsewhere: nothing tells which were quoted, so all count as unquoted,
// and a run that never closes is left as separate words. A word such as "[1 2]" is balanced and
// passes unchanged.
std::vector<std::string> joinBrackets(const std::vector<std::string>& words) {
  std::vector<Token> tokens;
  for (const std::string& word : words) tokens.push_back({word, false});
  return joinTokens(tokens, false);
}

// The reverse of splitLine's double quotes: a"b\c becomes "a\"b\\c", which splitLine reads back as
// the same single word. Blanks and brackets need no escape, as quoted words are neither split nor
// joined.
std::string quoteWord(std::string_view word) {
  std::string quoted = "\"";
  for (const char c : word) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

}  // namespace qzrun
