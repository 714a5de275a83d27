// The catalog of the project's modules: one row per module with everything
// said about it outside its own code: what it does, its usage, arguments and
// example, its rule in words and as the formula the code computes, the class
// of its result, its messages and the hints that follow them, whether it
// reports a division path, and the shape of its call. Each row is the
// description in the module's own folder (addModule's DESCRIPTION); the
// catalog only collects those the build registered. qzrun's help, --list,
// hints and output checks read it, as do the Python package and the pages
// the build makes (qzdescribe). Plain C++, no dependency beyond the standard
// library, so it links into anything.
#ifndef CATALOG_CATALOG_H
#define CATALOG_CATALOG_H

#include <string>
#include <vector>

namespace fotrel {

struct ArgumentInfo {
  const char* name;     // as in the usage line: IMAGE, FACTOR; in Python, in lower case
  const char* meaning;  // one line
};

// What a front end adds after a module's message, where it can see why from
// the inputs. Each kind is one rule of the front end; the row says which
// message it follows.
enum class Hint {
  none,
  usage,          // a count error: the usage line
  divisor,        // a divisor that is one number, or of another class
  uint16Image,    // an image of another class than uint16
  realParameter,  // a parameter of another class, or of the wrong shape
};

struct MessageInfo {
  const char* when;        // in words
  const char* identifier;  // "" when the module passes none
  // The text exactly as the module passes it; a word "k" stands for the
  // number of the argument (Input Arg k must be a scalar.).
  const char* text;
  bool warning;
  Hint hint;
};

// The class of a module's result, as far as it is known before the call.
struct ResultClassRule {
  const char* fixed;      // the class of every result; nullptr: input 1's class
  const char* ofLogical;  // with fixed null, the class for a logical input 1, or nullptr
  const char* words;      // the rule as help and manual state it
};

// What a host may rely on when it regroups a module's work.
struct CallShape {
  // How many of the leading arguments are images; the rest are parameters.
  int imageCount;
  // Element by element: the result element at each index depends only on the
  // input elements at that index (and, for an H x W x 3 image, on the
  // channel, whose parameters may differ). So a host may regroup, transpose
  // or split the images, keeping each channel plane whole and a part's three
  // planes together, hand the parameters over unchanged, and get the same
  // result.
  bool elementwise;
};

// A description sets every field; the name is the one the build gave the
// module (addModule's NAME).
struct ModuleInfo {
  const char* name = "";
  const char* summary = "";  // one line, no final full stop
  std::vector<ArgumentInfo> arguments;
  const char* rule = "";  // the rule in words, a few lines, as qzrun takes the arguments
  // The rule in Python's words (dtypes and shapes, NumPy arrays and numbers).
  const char* pythonRule = "";
  std::string formula;  // the rule as the code computes it, a few lines
  ResultClassRule resultClass{nullptr, nullptr, ""};
  std::vector<MessageInfo> messages;  // in the order the module checks
  bool reportsDivision = false;       // a call says which division path it took
  const char* example = "";           // one qzrun command line
  CallShape shape{1, false};
};

// Every row, sorted by name.
const std::vector<ModuleInfo>& moduleCatalog();

// The row of a function name, or null for a module the catalog does not know.
const ModuleInfo* findModuleInfo(const std::string& name);

// The call shape of a function name, or null for a module the catalog does
// not know: a host must then take the call as a whole.
const CallShape* findCallShape(const std::string& name);

// "qzrun lutquot IMAGE FACTOR [-o OUT]"
std::string usageLine(const ModuleInfo& info);

// The whole help of a module: usage line, arguments, rule, formula, result
// class, messages, example.
std::string moduleHelp(const ModuleInfo& info);

// A message's text in double quotes, a line feed as \n; after its
// identifier where it has one.
std::string quotedText(const std::string& text);
std::string messageWords(const MessageInfo& message);

// An argument's name in Python: in lower case (in_low).
std::string pythonName(const ArgumentInfo& argument);

// text of a row (its summary, formula, an argument's meaning) in Python's
// words: shapes as NumPy writes them ((H, W, 3)), dtypes for the host's
// classes (float64 for double, bool for logical), the row's argument names
// as Python's.
std::string pythonWords(const ModuleInfo& info, const std::string& text);

// Whether the module's Python functions take channel_axis (scikit-image's
// keyword for the axis of an image's channels): those of a module that takes
// one image element by element, whose channels may take a parameter each.
bool takesChannelAxis(const ModuleInfo& info);

// The docstring of the module's Python function, NumPy's sections.
std::string pythonDocstring(const ModuleInfo& info);

// The name of the result's class for a first input of class firstInput
// ("" when the module has no input), or "" when it is not known.
std::string resultClassName(const ModuleInfo& info, const std::string& firstInput);

// The row's message that a module's identifier and text are, or null.
const MessageInfo* findMessage(const ModuleInfo& info, const std::string& identifier,
                               const std::string& text);

}  // namespace fotrel

#endif  // CATALOG_CATALOG_H
