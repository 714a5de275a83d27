// qzrun's command line and batch lines: options first, then MODULE, its
// input arguments, and at the end -o OUT and --nargout N.
#ifndef QZRUN_COMMAND_H
#define QZRUN_COMMAND_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzrun {

// The options before MODULE, and the words from MODULE on.
struct Options {
  bool json = false;
  bool help = false;
  bool version = false;
  std::optional<int> numResults;
  std::vector<std::string> modulePath;  // in the order given
  std::optional<std::string> batch;
  std::vector<std::string> call;  // MODULE [ARG ...] [-o OUT] [--nargout N]
};

// One call: the module, its input arguments, where its result goes.
struct CallSpec {
  std::string module;
  std::vector<std::string> arguments;
  std::optional<std::string> output;
  int numResults = 1;
};

// Throws UsageError for an unknown option or a missing value.
Options parseOptions(int argc, const char* const argv[]);

// The call that the words from MODULE on describe; throws UsageError.
CallSpec parseCall(const std::vector<std::string>& words, int numResults);

// The words of a batch line, cut at blanks outside brackets, so a matrix
// such as [1 2; 3 4] stays one word.
std::vector<std::string> splitLine(std::string_view line);

// Words rejoined where a shell cut a matrix apart: "[1", "2]" -> "[1 2]".
std::vector<std::string> joinBrackets(const std::vector<std::string>& words);

}  // namespace qzrun

#endif  // QZRUN_COMMAND_H
