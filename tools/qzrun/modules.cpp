// qzrun's modules folder, and the finder's failures worded as usage errors.
#include "modules.h"

#include <cstdlib>
#include <utility>

#include "usage_error.h"

#ifndef QZRUN_MODULES_FROM_BIN
#error "QZRUN_MODULES_FROM_BIN: the modules folder relative to qzrun's own folder"
#endif
#ifndef QZRUN_MODULES_INSTALLED
#error "QZRUN_MODULES_INSTALLED: the installed modules folder relative to the installed qzrun"
#endif
#ifndef QZRUN_BUILD_MODULE_DIR
#error "QZRUN_BUILD_MODULE_DIR: the modules folder of the build, as configured"
#endif

namespace qzrun {
namespace {

// A function name that is not found: the finder's words, and where to see
// the names there are.
[[noreturn]] void notFound(const qz::ModuleNotFound& failure) {
  if (qz::namesModuleFile(failure.module()) || failure.module().empty()) {
    usageError(failure.what());
  }
  usageError(std::string(failure.what()) + " qzrun --list shows the modules found");
}

}  // namespace

std::string buildModuleDirectory() {
  // Found next to the executable first, as a build lays them out and then
  // as an installation does; the configured folder otherwise.
  return qz::modulesFolderBeside(qz::executableFile(),
                                 {QZRUN_MODULES_FROM_BIN, QZRUN_MODULES_INSTALLED},
                                 QZRUN_BUILD_MODULE_DIR);
}

std::vector<std::string> moduleSearchPath(const std::vector<std::string>& modulePath) {
  return qz::moduleSearchPath(modulePath, std::getenv("QZ_MODULE_PATH"), buildModuleDirectory());
}

std::string locateModule(const std::string& module, const std::vector<std::string>& searchPath) {
  try {
    return qz::locateModule(module, searchPath);
  } catch (const qz::ModuleNotFound& failure) {
    notFound(failure);
  }
}

void ModuleSet::setSearchPath(std::vector<std::string> searchPath) {
  finder_.setSearchPath(std::move(searchPath));
}

qz::Module& ModuleSet::load(const std::string& module) {
  try {
    return finder_.load(module);
  } catch (const qz::ModuleNotFound& failure) {
    notFound(failure);
  } catch (const qz::LoadError& failure) {
    usageError(failure.what());
  }
}

}  // namespace qzrun
