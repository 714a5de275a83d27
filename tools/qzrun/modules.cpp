// Module lookup and the set of loaded modules.
#include "modules.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "usage_error.h"

#ifndef QZRUN_MODULES_FROM_BIN
#error "QZRUN_MODULES_FROM_BIN: the modules folder relative to qzrun's own folder"
#endif
#ifndef QZRUN_BUILD_MODULE_DIR
#error "QZRUN_BUILD_MODULE_DIR: the modules folder of the build, as configured"
#endif

namespace fs = std::filesystem;

namespace qzrun {
namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool namesFile(const std::string& module) {
  return module.find('/') != std::string::npos || endsWith(module, ".so");
}

bool isFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

std::string buildModuleDirectory() {
  // Found next to the executable first, so a build folder that was moved or
  // copied still finds its own modules; the configured folder otherwise.
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const fs::path beside = (self.parent_path() / QZRUN_MODULES_FROM_BIN).lexically_normal();
    if (fs::is_directory(beside, error)) return beside.string();
  }
  return QZRUN_BUILD_MODULE_DIR;
}

std::vector<std::string> moduleSearchPath(const std::vector<std::string>& modulePath) {
  std::vector<std::string> path = modulePath;
  if (const char* variable = std::getenv("QZ_MODULE_PATH")) {
    const std::string folders = variable;
    std::size_t start = 0;
    while (start <= folders.size()) {
      const std::size_t end = std::min(folders.find(':', start), folders.size());
      if (end > start) path.push_back(folders.substr(start, end - start));
      start = end + 1;
    }
  }
  path.push_back(buildModuleDirectory());
  return path;
}

std::string locateModule(const std::string& module, const std::vector<std::string>& searchPath) {
  if (module.empty()) usageError("the MODULE name is empty");
  if (namesFile(module)) {
    if (!isFile(module)) usageError("module file '" + module + "' not found");
    return module;
  }
  for (const std::string& folder : searchPath) {
    const fs::path candidate = fs::path(folder) / (module + ".so");
    if (isFile(candidate)) return candidate.string();
  }
  std::string searched;
  for (const std::string& folder : searchPath) searched += (searched.empty() ? "" : ":") + folder;
  usageError("module '" + module + "' not found (looked for " + module + ".so in " + searched +
             ")");
}

std::string functionName(const std::string& module) {
  std::string name = fs::path(module).filename().string();
  if (endsWith(name, ".so")) name.resize(name.size() - 3);
  return name;
}

qz::Module& ModuleSet::load(const std::string& file) {
  try {
    return cache_.load(file);
  } catch (const qz::LoadError& failure) {
    usageError(failure.what());
  }
}

}  // namespace qzrun
