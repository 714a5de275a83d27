// The project's modules, one row each, as their descriptions give them, and
// what the front ends make of a row: help, suggestions, result classes,
// messages.
#include "catalog/catalog.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "catalog/registered.h"

namespace fotrel {
namespace {

// Gathers the registered module descriptions into one name-sorted list, answers lookups in it, and
// turns a row into help text, a Python docstring, a result class or a matched message. The list is
// built once, on the first call of moduleCatalog, and the lookups hand out pointers into it. Both
// moduleHelp and pythonDocstring assemble their text from smaller helpers: usageLine and
// messageWords for the first, pythonWords, pythonName and messageWords for the second. findMessage
// works the other way, from what a module reported back to its row's message.
std::vector<ModuleInfo> makeCatalog() {
  std::vector<ModuleInfo> rows = registeredModules();
  // The names are C strings, so one side is made a std::string; comparing the bare pointers would
  // order the rows by address instead of by spelling.
  std::sort(rows.begin(), rows.end(),
            [](const ModuleInfo& a, const ModuleInfo& b) { return std::string(a.name) < b.name; });
  return rows;
}

bool isNumber(const std::string& word) {
  // all_of is true for an empty range, hence the separate test for an empty word. Signs and
  // decimal points are refused too.
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// text against a message pattern whose word "k" stands for a number.
bool textMatches(const std::string& pattern, const std::string& text) {
  std::size_t p = 0;
  std::size_t t = 0;
  while (p < pattern.size()) {
    // Both spaces belong to the placeholder, so a "k" inside a word, or one that starts or ends
    // the pattern, is compared as an ordinary letter.
    const bool placeholder = pattern.compare(p, 3, " k ") == 0;
    if (placeholder) {
      if (t >= text.size() || text[t] != ' ') return false;
      const std::size_t end = text.find(' ', t + 1);
      if (end == std::string::npos || !isNumber(text.substr(t + 1, end - t - 1))) return false;
      // Steps over the space and the "k" but not the space after it, just as t stops at the space
      // after the number. With "Arg k must" against "Arg 12 must", p goes from 3 to 5 and t from 3
      // to 6, both on a space. That space is then compared normally, or opens another placeholder.
      p += 2;
      t = end;
      continue;
    }
    if (t >= text.size() || pattern[p] != text[t]) return false;
    ++p;
    ++t;
  }
  // The pattern is used up here; text left over means no match, so a mere prefix is not accepted.
  return t == text.size();
}

}  // namespace

const std::vector<ModuleInfo>& moduleCatalog() {
  // Initialised once, even with several threads calling, and never changed afterwards, so pointers
  // to rows stay valid until the program's statics are destroyed.
  static const std::vector<ModuleInfo> rows = makeCatalog();
  return rows;
}

const ModuleInfo* findModuleInfo(const std::string& name) {
  const std::vector<ModuleInfo>& rows = moduleCatalog();
  const auto found = std::find_if(rows.begin(), rows.end(),
                                  [&](const ModuleInfo& info) { return name == info.name; });
  return found == rows.end() ? nullptr : &*found;
}

const CallShape* findCallShape(const std::string& name) {
  const ModuleInfo* info = findModuleInfo(name);
  // Points into the catalog's own row, so the caller must not free it.
  return info == nullptr ? nullptr : &info->shape;
}

std::string usageLine(const ModuleInfo& info) {
  std::string line = std::string("qzrun ") + info.name;
  for (const ArgumentInfo& argument : info.arguments) line += std::string(" ") + argument.name;
  return line + " [-o OUT]";
}

std::string moduleHelp(const ModuleInfo& info) {
  std::string text =
      "Usage: " + usageLine(info) + "\n\n" + info.name + ": " + info.summary + ".\n\nArguments:\n";
  std::size_t width = 3;  // OUT
  for (const ArgumentInfo& argument : info.arguments) {
    width = std::max(width, std::string(argument.name).size());
  }
  const auto line = [&](std::string name, const std::string& meaning) {
    // Pads only: width is at least the length of every argument name and of OUT, so no name is cut
    // short.
    name.resize(width, ' ');
    text += "  " + name + "  " + meaning + "\n";
  };
  for (const ArgumentInfo& argument : info.arguments) line(argument.name, argument.meaning);
  line("OUT", "where the result goes (.npy, .png, .tif); without -o a summary is printed");
  text += std::string("\n") + info.rule + "\n\nFormula:\n  ";
  // Each line feed is followed by two spaces, which keeps later formula lines level with the
  // first.
  for (const char c : info.formula) text += c == '\n' ? std::string("\n  ") : std::string(1, c);
  text += std::string("\n\nResult class: ") + info.resultClass.words +
          "\n\nMessages, in the order the module checks:\n";
  for (const MessageInfo& message : info.messages) {
    text += std::string("  ") + message.when + (message.warning ? ", a warning:\n" : ":\n") +
            "    " + messageWords(message) + "\n";
  }
  text += std::string("\nExample:\n  ") + info.example + "\n";
  return text;
}

std::string quotedText(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '\n') {
      quoted += "\\n";
    } else {
      // Quotes and backslashes get a backslash in front, so a backslash followed by n in the text
      // stays distinct from a line feed.
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string messageWords(const MessageInfo& message) {
  const std::string text = quotedText(message.text);
  // The identifier is dereferenced to see whether it is empty, so a description must give "" and
  // not a null pointer.
  return *message.identifier == '\0' ? text : std::string(message.identifier) + " " + text;
}

std::string pythonName(const ArgumentInfo& argument) {
  std::string name = argument.name;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::string pythonWords(const ModuleInfo& info, const std::string& text) {
  // Shapes first, the longer before the shorter it contains.
  static const std::pair<const char*, const char*> shapes[] = {
      {"H x W x 3", "(H, W, 3)"}, {"H x W", "(H, W)"}, {"1 x 3", "3-element"}};
  std::string shaped = text;
  for (const auto& [from, to] : shapes) {
    // The search resumes after the inserted text. Were "H x W" replaced first, "H x W x 3" would
    // end up as "(H, W) x 3".
    for (std::size_t at = shaped.find(from); at != std::string::npos;
         at = shaped.find(from, at + std::string(to).size())) {
      shaped.replace(at, std::string(from).size(), to);
    }
  }
  static const std::pair<const char*, const char*> classWords[] = {{"double", "float64"},
                                                                   {"single", "float32"},
                                                                   {"logical", "bool"},
                                                                   {"class", "dtype"},
                                                                   {"classes", "dtypes"}};
  // An underscore counts as part of a word, so an argument such as IN_LOW is compared whole.
  const auto wordChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  };
  std::string out;
  for (std::size_t at = 0; at < shaped.size();) {
    if (!wordChar(shaped[at])) {
      out += shaped[at++];
      continue;
    }
    std::size_t end = at;
    while (end < shaped.size() && wordChar(shaped[end])) ++end;
    std::string word = shaped.substr(at, end - at);
    for (const ArgumentInfo& argument : info.arguments) {
      if (word == argument.name) word = pythonName(argument);
    }
    // Whole words are compared, so "class" does not touch "classes", and "double" within a longer
    // word stays.
    for (const auto& [from, to] : classWords) {
      if (word == from) word = to;
    }
    out += word;
    at = end;
  }
  return out;
}

bool takesChannelAxis(const ModuleInfo& info) {
  return info.shape.elementwise && info.shape.imageCount == 1;
}

std::string pythonDocstring(const ModuleInfo& info) {
  const auto indented = [](const std::string& text, const std::string& margin) {
    std::string out = margin;
    for (const char c : text) out += c == '\n' ? "\n" + margin : std::string(1, c);
    return out;
  };
  std::string summary = pythonWords(info, info.summary);
  if (!summary.empty()) {
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  }
  std::string text = summary + ".\n\nParameters\n----------\n";
  // Stands in for the first argument's name in the sentences below, so a module without arguments
  // still gets a readable Returns section.
  const std::string first =
      info.arguments.empty() ? std::string("the result") : pythonName(info.arguments[0]);
  for (std::size_t i = 0; i < info.arguments.size(); ++i) {
    const ArgumentInfo& argument = info.arguments[i];
    // Images come first in the argument list, so the position alone tells an image from a
    // parameter.
    const bool image = static_cast<int>(i) < info.shape.imageCount;
    text += pythonName(argument) +
            (image ? " : numpy.ndarray\n" : " : float or sequence of float\n") + "    " +
            pythonWords(info, argument.meaning) + "\n";
    // What the package adds to the module's own shapes, for a module that
    // works element by element.
    if (image && takesChannelAxis(info)) {
      text +=
          "    any axes before these are a stack, each image in it mapped alike:\n"
          "    (..., H, W) or (..., H, W, 3)\n";
    } else if (image && i == 1 && info.shape.elementwise && info.shape.imageCount == 2) {
      // Only the second image of an element-wise pair gets here; takesChannelAxis requires exactly
      // one image, so the two notes never meet.
      text += "    (or a number that " + first +
              "'s dtype holds exactly, or an array that\n"
              "    broadcasts to " +
              first + "'s shape by NumPy's rules)\n";
    }
  }
  if (takesChannelAxis(info)) {
    text +=
        "channel_axis : int or None, keyword-only\n"
        "    the axis of the image's channels, each of which takes its own value of\n"
        "    every parameter given as three; None: no channel axis (an (N, H, W)\n"
        "    stack is N frames). Not given: the last axis when it has 3 elements,\n"
        "    else none. Any other axes are positions.\n";
  }
  std::string returns;
  // A fixed class wins over the rest. Otherwise, with a first argument IMAGE and ofLogical
  // "double", this gives "of image's dtype (float64 for a bool image)".
  if (info.resultClass.fixed != nullptr) {
    returns = "of dtype " + pythonWords(info, info.resultClass.fixed);
  } else {
    returns = "of " + first + "'s dtype";
    if (info.resultClass.ofLogical != nullptr) {
      returns +=
          " (" + pythonWords(info, info.resultClass.ofLogical) + " for a bool " + first + ")";
    }
  }
  text += "\nReturns\n-------\nnumpy.ndarray\n    " + returns + ", of " + first + "'s shape" +
          "\n\nRaises\n------\nModuleError\n    The module's refusal, with its identifier and "
          "message:\n";
  for (const MessageInfo& message : info.messages) {
    if (message.warning) continue;
    // The condition is put into Python's words, but the message stays exactly as the module passes
    // it, so it can be compared with the error raised.
    text += "    " + pythonWords(info, message.when) + ": " + messageWords(message) + "\n";
  }
  // Looks ahead, so that the Warns heading appears only when there is a warning to list.
  bool warns = false;
  for (const MessageInfo& message : info.messages) warns = warns || message.warning;
  if (warns) {
    text += "\nWarns\n-----\nModuleWarning\n";
    for (const MessageInfo& message : info.messages) {
      if (!message.warning) continue;
      text += "    " + pythonWords(info, message.when) + ": " + messageWords(message) + "\n";
    }
  }
  // pythonRule goes in as written, being in Python's words already, while the formula is
  // translated. The indentation makes it the literal block that "::" announces.
  text += std::string("\nNotes\n-----\n") + info.pythonRule + "\n\nThe formula, as the code " +
          "computes it::\n\n" + indented(pythonWords(info, info.formula), "    ") + "\n";
  return text;
}

std::string resultClassName(const ModuleInfo& info, const std::string& firstInput) {
  if (info.resultClass.fixed != nullptr) return info.resultClass.fixed;
  // Tested after the fixed class, which is known even without an input.
  if (firstInput.empty()) return "";
  if (info.resultClass.ofLogical != nullptr && firstInput == "logical") {
    return info.resultClass.ofLogical;
  }
  return firstInput;
}

const MessageInfo* findMessage(const ModuleInfo& info, const std::string& identifier,
                               const std::string& text) {
  for (const MessageInfo& message : info.messages) {
    // An identifier in the row decides alone, whatever the text says. A row without one matches
    // only when the caller's identifier is empty too and the text fits the pattern. The first
    // match in the row's order is returned, and it points into info, so info must outlive it.
    const bool same = *message.identifier != '\0'
                          ? identifier == message.identifier
                          : identifier.empty() && textMatches(message.text, text);
    if (same) return &message;
  }
  return nullptr;
}

}  // namespace fotrel
