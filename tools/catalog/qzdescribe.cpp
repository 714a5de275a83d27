// qzdescribe: the pages the build makes from the modules' descriptions, so
// that nothing said about a module is copied by hand. Each kind fills a
// template: the line holding @MODULES@ becomes the text of every module of
// the catalog, and a line holding @NAMES@ one line per module name.
//   qzdescribe man TEMPLATE OUT         the man page's module section (roff)
//   qzdescribe reference TEMPLATE OUT   every module's help as a Markdown page
//   qzdescribe stubs TEMPLATE OUT       fotrel's type stubs (.pyi)
//   qzdescribe dask-stubs TEMPLATE OUT  fotrel.dask's type stubs
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include "catalog/catalog.h"

namespace {

using fotrel::ModuleInfo;

// Roff text: a backslash is written as \e, a hyphen as \-, and a line that
// starts with a control character is protected.
std::string roff(const std::string& text) {
  std::string out;
  bool lineStart = true;
  for (const char c : text) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

std::string manSection() {
  std::string text;
  for (const ModuleInfo& info : fotrel::moduleCatalog()) {
    text += ".TP\n.B " + roff(info.name) + "\n";
    text += roff(info.summary) + ".\n.br\n";
    std::string usage = std::string("\\fBqzrun ") + roff(info.name) + "\\fR";
    for (const fotrel::ArgumentInfo& argument : info.arguments) {
      usage += std::string(" \\fI") + roff(argument.name) + "\\fR";
    }
    text += usage + " [\\fB\\-o\\fR \\fIOUT\\fR]\n";
  }
  return text;
}

std::string codeBlock(const std::string& text) { return "```\n" + text + "\n```\n"; }

std::string referencePage() {
  std::string text;
  for (const ModuleInfo& info : fotrel::moduleCatalog()) {
    text += std::string("## ") + info.name + "\n\n" + codeBlock(fotrel::usageLine(info)) + "\n";
    text += std::string(
                1, static_cast<char>(std::toupper(static_cast<unsigned char>(info.summary[0])))) +
            (info.summary + 1) + ".\n\n| argument | meaning |\n|---|---|\n";
    for (const fotrel::ArgumentInfo& argument : info.arguments) {
      text += std::string("| `") + argument.name + "` | " + argument.meaning + " |\n";
    }
    text += std::string("\n") + info.rule + "\n\nThe formula, as the code computes it:\n\n" +
            codeBlock(info.formula) + "\nResult class: " + info.resultClass.words +
            ".\n\nMessages, in the order the module checks:\n\n"
            "| when | identifier | text |\n|---|---|---|\n";
    for (const fotrel::MessageInfo& message : info.messages) {
      const std::string identifier =
          *message.identifier == '\0' ? std::string() : std::string("`") + message.identifier + "`";
      text += std::string("| ") + message.when + (message.warning ? " (warning)" : "") + " | " +
              identifier + " | `" + fotrel::quotedText(message.text) + "` |\n";
    }
    text += std::string("\nFor example: `") + info.example + "`\n\n";
  }
  return text;
}

std::string parameters(const ModuleInfo& info) {
  std::string list;
  for (const fotrel::ArgumentInfo& argument : info.arguments) {
    if (!list.empty()) list += ", ";
    list += fotrel::pythonName(argument) + ": ArrayLike";
  }
  if (fotrel::takesChannelAxis(info)) list += ", *, channel_axis: int | None = ...";
  return list;
}

std::string firstLine(const ModuleInfo& info) {
  std::string summary = fotrel::pythonWords(info, info.summary);
  if (!summary.empty()) {
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  }
  return summary + ".";
}

std::string stubs() {
  std::string text;
  for (const ModuleInfo& info : fotrel::moduleCatalog()) {
    text += std::string("def ") + info.name + "(" + parameters(info) +
            ") -> np.ndarray:\n    \"\"\"" + firstLine(info) + "\"\"\"\n\n";
  }
  return text;
}

// The dask functions are those of the element-wise modules: block by block
// is the same call only for them.
std::string daskStubs() {
  std::string text;
  for (const ModuleInfo& info : fotrel::moduleCatalog()) {
    if (!info.shape.elementwise) continue;
    text += std::string("def ") + info.name + "(" + parameters(info) +
            ") -> da.Array:\n    \"\"\"" + firstLine(info) + "\"\"\"\n\n";
  }
  return text;
}

std::string names(bool elementwiseOnly) {
  std::string text;
  for (const ModuleInfo& info : fotrel::moduleCatalog()) {
    if (elementwiseOnly && !info.shape.elementwise) continue;
    text += std::string("    \"") + info.name + "\",\n";
  }
  return text;
}

bool fill(const std::string& templatePath, const std::string& outPath, const std::string& modules,
          const std::string& moduleNames) {
  std::ifstream in(templatePath);
  if (!in) {
    std::cerr << "qzdescribe: cannot read " << templatePath << "\n";
    return false;
  }
  std::string text;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("@MODULES@") != std::string::npos) {
      text += modules;
    } else if (line.find("@NAMES@") != std::string::npos) {
      text += moduleNames;
    } else {
      text += line + "\n";
    }
  }
  // Written beside the target, then renamed over it: a failed run leaves
  // the page that was there.
  const std::string temporary = outPath + ".part";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out || std::rename(temporary.c_str(), outPath.c_str()) != 0) {
    std::cerr << "qzdescribe: cannot write " << outPath << "\n";
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, std::function<bool(const std::string&, const std::string&)>> kinds = {
      {"man",
       [](const std::string& t, const std::string& o) { return fill(t, o, manSection(), ""); }},
      {"reference",
       [](const std::string& t, const std::string& o) { return fill(t, o, referencePage(), ""); }},
      {"stubs", [](const std::string& t,
                   const std::string& o) { return fill(t, o, stubs(), names(false)); }},
      {"dask-stubs", [](const std::string& t, const std::string& o) {
         return fill(t, o, daskStubs(), names(true));
       }}};
  const auto kind = argc == 4 ? kinds.find(argv[1]) : kinds.end();
  if (kind == kinds.end()) {
    std::cerr << "Usage: qzdescribe man|reference|stubs|dask-stubs TEMPLATE OUT\n";
    return 2;
  }
  return kind->second(argv[2], argv[3]) ? 0 : 1;
}
