// Finding modules by path or function name, and keeping them loaded for
// the whole run so their static state lives from one call to the next.
#ifndef QZRUN_MODULES_H
#define QZRUN_MODULES_H

#include <string>
#include <vector>

#include "qzembed/embedding.h"

namespace qzrun {

// The folders searched for a bare function name, in order: each
// --module-path folder, each folder of QZ_MODULE_PATH, this build's modules
// folder.
std::vector<std::string> moduleSearchPath(const std::vector<std::string>& modulePath);

// The modules folder of the build or the installation this qzrun belongs
// to.
std::string buildModuleDirectory();

// Whether MODULE names a file (it holds a '/' or ends in .so) rather than a
// function to look up.
bool namesModuleFile(const std::string& module);

// A module file found on the search path.
struct FoundModule {
  std::string name;  // the function name
  std::string path;
};

// Every NAME.so on the search path, each name once (the one a lookup would
// load), sorted by name.
std::vector<FoundModule> findModules(const std::vector<std::string>& searchPath);

// The file of a module: MODULE itself when it names a file (it holds a '/'
// or ends in .so), else the first NAME.so on the search path. Throws
// UsageError when there is none.
std::string locateModule(const std::string& module, const std::vector<std::string>& searchPath);

// The function a module provides, as messages name it: "pixquot" for
// "pixquot", "build/modules/pixquot.so" and "pixquot.so".
std::string functionName(const std::string& module);

// The host's module cache, with load failures reported as usage errors.
class ModuleSet {
 public:
  // Throws UsageError when the file cannot be loaded or is not a module.
  qz::Module& load(const std::string& file);

 private:
  qz::ModuleCache cache_;
};

}  // namespace qzrun

#endif  // QZRUN_MODULES_H
