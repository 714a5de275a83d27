// qzrun's command line and batch lines: options first, then MODULE and its
// input arguments, with -o OUT, --nargout N, --json and --help anywhere
// after MODULE.
#ifndef QZRUN_COMMAND_H
#define QZRUN_COMMAND_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "qzembed/limits.h"
#include "write_options.h"

namespace qzrun {

// Counts of results beyond this are surely mistakes; the host makes room for
// every slot requested. The host's limit, which the Python package keeps too.
inline constexpr int maxNumResults = qz::maxResults;
// More worker processes than this for one map are surely a mistake.
inline constexpr int maxJobs = 1024;

// Where an option may be written: before MODULE (or --batch), after MODULE
// among its arguments, after "map" (applying to every file of it); a map's
// own options only after "map".
enum OptionPlace : unsigned {
  beforeModule = 1u,
  afterModule = 2u,
  afterMap = 4u,
  ofMapOnly = 8u,
};

// One row of the table of options that parsing, --help, qzrun help map and
// the tests that hold the manual and the man page to it all read.
struct OptionInfo {
  const char* name;   // "--nargout", "-o"
  const char* alias;  // "-h" for --help, or nullptr
  const char* value;  // "N", or nullptr for a flag
  unsigned places;    // OptionPlace bits
  std::string text;   // what --help says, limits filled in
};

// Every option, in the order --help lists them: qzrun's, then map's own.
const std::vector<OptionInfo>& optionTable();
// The row of an option word ("--sync", "--sync=end", "-h"), or nullptr.
const OptionInfo* findOption(const std::string& word);

// The options before MODULE, and the words from MODULE on.
struct Options {
  bool json = false;
  bool help = false;
  bool version = false;
  bool list = false;
  std::optional<int> numResults;
  std::optional<int> threads;
  SyncPolicy sync = SyncPolicy::each;      // --sync
  std::optional<Compression> compression;  // --compress, for every call
  std::vector<std::string> modulePath;     // in the order given
  std::optional<std::string> batch;
  std::vector<std::string> call;  // MODULE [ARG ...] [-o OUT] [--nargout N]
};

// One call: the module, its input arguments, where its result goes.
struct CallSpec {
  std::string module;
  std::vector<std::string> arguments;
  std::optional<std::string> output;
  int numResults = 1;
  bool json = false;                       // --json after MODULE
  bool help = false;                       // --help after MODULE: the module's usage, no call
  std::optional<Compression> compression;  // --compress after MODULE
};

// Throws UsageError for an unknown option or a missing value.
Options parseOptions(int argc, const char* const argv[]);

// Takes the option row names with its value (nullptr for a flag) into
// options; returns false for an option that is not qzrun's own (-o, or
// one of map's). Throws UsageError for a bad value.
bool takeOption(Options& options, const OptionInfo& row, const std::string* value);

// The call that the words from MODULE on describe; throws UsageError.
CallSpec parseCall(const std::vector<std::string>& words, int numResults);

// --compress's value; throws UsageError for any other word.
Compression parseCompression(const std::string& text);

// A count option's value: digits only, within [low, high]; throws UsageError
// naming the option.
int parseCount(const std::string& option, const std::string& text, int low, int high);

// A word that stands for an option rather than an input argument: "-o", or
// "--" followed by a letter. Numbers such as -5, -inf and -0.5 are arguments.
bool isOptionWord(std::string_view word);

// The words of a batch line: cut at blanks outside quotes, '...' and "..."
// each one word without its quotes (inside "...", \" and \\ stand for " and
// \), and a matrix such as [1 2; 3 4] rejoined into one word (an unclosed
// one up to the next option, quoted word or '['). Throws UsageError for an
// unclosed quote.
std::vector<std::string> splitLine(std::string_view line);

// Words rejoined where a shell cut a matrix apart: "[1", "2]" -> "[1 2]".
// Words are joined only when the bracket closes before any option word or
// new '['; an unclosed '[' stays in its own word, so the literal reports it
// and the next argument is never merged into it.
std::vector<std::string> joinBrackets(const std::vector<std::string>& words);

// A word quoted so that splitLine gives it back unchanged.
std::string quoteWord(std::string_view word);

}  // namespace qzrun

#endif  // QZRUN_COMMAND_H
