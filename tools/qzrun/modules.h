// qzrun's side of finding modules, on the embedding library's finder: its
// own modules folder, and failures to find or load a module as usage errors.
#ifndef QZRUN_MODULES_H
#define QZRUN_MODULES_H

#include <string>
#include <vector>

#include "qzembed/embedding.h"
#include "qzembed/finder.h"

namespace qzrun {

// The modules folder of the build or the installation this qzrun belongs
// to.
std::string buildModuleDirectory();

// The folders searched for a bare function name, in order: each
// --module-path folder, each folder of QZ_MODULE_PATH, this build's modules
// folder.
std::vector<std::string> moduleSearchPath(const std::vector<std::string>& modulePath);

// The file of a module, as qz::locateModule finds it. Throws UsageError when
// there is none.
std::string locateModule(const std::string& module, const std::vector<std::string>& searchPath);

// The modules of a run, each function name found and each file loaded once,
// so their static state lives from one call to the next.
class ModuleSet {
 public:
  void setSearchPath(std::vector<std::string> searchPath);
  const std::vector<std::string>& searchPath() const { return finder_.searchPath(); }

  // MODULE by function name or file. Throws UsageError when it is not found,
  // cannot be loaded or is not a module.
  qz::Module& load(const std::string& module);

 private:
  qz::ModuleFinder finder_;
};

}  // namespace qzrun

#endif  // QZRUN_MODULES_H
