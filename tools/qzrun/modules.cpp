// Module lookup and the set of loaded modules.
#include "modules.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "catalog/catalog.h"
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

namespace fs = std::filesystem;

namespace qzrun {
namespace {

// Turns a MODULE argument into a file to load. The search path puts the caller's folders first,
// then those of the environment, then the build's own. A lookup by name and the listing of modules
// both walk that path in order and accept only regular files, so they agree on which folder wins.
// Loading is a separate, later step that takes the file found.
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Uses the error_code overload, so a path that is missing or cannot be examined counts as no file
// instead of throwing. Symbolic links are followed.
bool isFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

bool namesModuleFile(const std::string& module) {
  return module.find('/') != std::string::npos || endsWith(module, ".so");
}

std::string buildModuleDirectory() {
  // Found next to the executable first, as a build lays them out and then
  // as an installation does, so a build folder or an installation that was
  // moved or copied still finds its own modules; the configured folder
  // otherwise.
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    for (const char* relative : {QZRUN_MODULES_FROM_BIN, QZRUN_MODULES_INSTALLED}) {
      // The ".." parts are folded textually: "/a/bin" with "../modules" gives "/a/modules".
      const fs::path beside = (self.parent_path() / relative).lexically_normal();
      if (fs::is_directory(beside, error)) return beside.string();
    }
  }
  return QZRUN_BUILD_MODULE_DIR;
}

std::vector<FoundModule> findModules(const std::vector<std::string>& searchPath) {
  // The map supplies both the sorting by name and the one entry per name.
  std::map<std::string, std::string> found;
  for (const std::string& folder : searchPath) {
    std::error_code error;
    // A folder that is missing or cannot be read gives an error here and is skipped; the search
    // goes on with the next one.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
      const std::string file = entry->path().filename().string();
      // A file called just ".so" would yield an empty function name.
      if (!endsWith(file, ".so") || file.size() == 3 || !isFile(entry->path())) continue;
      found.emplace(functionName(file), entry->path().string());  // the first folder wins
    }
  }
  std::vector<FoundModule> modules;
  for (const auto& [name, path] : found) modules.push_back({name, path});
  return modules;
}

std::vector<std::string> moduleSearchPath(const std::vector<std::string>& modulePath) {
  std::vector<std::string> path = modulePath;
  if (const char* variable = std::getenv("QZ_MODULE_PATH")) {
    const std::string folders = variable;
    std::size_t start = 0;
    while (start <= folders.size()) {
      // Without a further ':' the piece runs to the end of the text. Empty pieces are dropped:
      // "a::b" gives "a" (0 to 1), nothing (2 to 2) and "b" (3 to 4), then start is 5 and the loop
      // ends.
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
  if (namesModuleFile(module)) {
    // A named file is taken as given, and the search path plays no part.
    if (!isFile(module)) usageError("module file " + quotedPart(module) + " not found");
    return module;
  }
  for (const std::string& folder : searchPath) {
    const fs::path candidate = fs::path(folder) / (module + ".so");
    if (isFile(candidate)) return candidate.string();
  }
  std::string searched;
  for (const std::string& folder : searchPath) searched += (searched.empty() ? "" : ":") + folder;
  std::vector<std::string> names;
  // The folders are listed only once the lookup has failed, to suggest a near name.
  for (const FoundModule& found : findModules(searchPath)) names.push_back(found.name);
  const std::string nearest = fotrel::nearestName(module, names);
  usageError("module " + quotedPart(module) + " not found (looked for " +
             (module.size() <= quotedMost ? module + ".so" : "NAME.so") + " in " + searched + ")" +
             (nearest.empty() ? "" : "; did you mean " + nearest + "?") +
             " qzrun --list shows the modules found");
}

std::string functionName(const std::string& module) {
  std::string name = fs::path(module).filename().string();
  // Only one suffix is removed; a name without it stays whole.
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
