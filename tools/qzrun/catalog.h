// What qzrun knows about the project's own modules: what each does, its
// usage line, each argument's meaning and one example, for --list,
// `qzrun help MODULE` and the usage line after an argument-count error.
#ifndef QZRUN_CATALOG_H
#define QZRUN_CATALOG_H

#include <string>
#include <vector>

namespace qzrun {

struct ArgumentInfo {
  const char* name;
  const char* meaning;
};

struct ModuleInfo {
  const char* name;
  const char* summary;  // one line
  std::vector<ArgumentInfo> arguments;
  const char* details;  // a few lines on the rules
  const char* example;
};

// The entry for a function name, or null for a module qzrun does not know.
const ModuleInfo* findModuleInfo(const std::string& name);

// "qzrun lutquot IMAGE FACTOR [-o OUT]"
std::string usageLine(const ModuleInfo& info);

// The whole help of a module: usage line, arguments, rules, example.
std::string moduleHelp(const ModuleInfo& info);

}  // namespace qzrun

#endif  // QZRUN_CATALOG_H
