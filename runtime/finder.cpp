// Finding modules: search paths, the modules folder beside a host's own
// file, name to file, and the set of modules found by name.
#include "qzembed/finder.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace qz {
namespace {

// Turns a module name into a shared library file and keeps the modules already found by name. A
// search path is an ordered list of folders in which the earlier folder wins, both when one module
// is located and when all are listed. A failed lookup lists the modules present to suggest a near
// spelling, then throws ModuleNotFound. ModuleFinder ties this together: it locates a file, loads
// it through its cache and remembers the name only after that succeeded.
bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The error_code form keeps a missing or unreadable path from throwing; it just counts as no file.
bool isFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// A name as a message quotes it: a module name may be as long as the
// argument it came from, and a message must stay a line.
constexpr std::size_t quotedMost = 200;

// A name of 250 characters is shown as its first 200, followed by the full length.
std::string quoted(const std::string& text) {
  if (text.size() <= quotedMost) return "'" + text + "'";
  return "'" + text.substr(0, quotedMost) + "...' (" + std::to_string(text.size()) + " characters)";
}

// Levenshtein distance, for suggesting a module name.
std::size_t editDistance(const std::string& a, const std::string& b) {
  // One row of the distance table is enough: after round i, row[j] is the distance from the first
  // i letters of a to the first j of b.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before row[j] is overwritten, since the next column needs the previous round's value
      // as its diagonal.
      const std::size_t above = row[j];
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

// The closing test scales with the length: a name of five letters or more may differ by two edits,
// one of three or four letters by one, and a shorter name gets no suggestion.
std::string nearestName(const std::string& name, const std::vector<std::string>& names) {
  std::string nearest;
  std::size_t best = 0;
  for (const std::string& candidate : names) {
    const std::size_t distance = editDistance(name, candidate);
    // An exact match is no suggestion and is passed over. On equal distances the earlier candidate
    // stays.
    if (distance > 0 && (nearest.empty() || distance < best)) {
      nearest = candidate;
      best = distance;
    }
  }
  // Up to two slips, and fewer than half the letters: a misspelling; more is
  // another name.
  return !nearest.empty() && best <= 2 && 2 * best < name.size() ? nearest : "";
}

ModuleNotFound::ModuleNotFound(std::string module, const std::string& text)
    : LoadError(text), module_(std::move(module)) {}

// A bare "blur.so" counts as a file too, so it is taken relative to the working directory and not
// looked up in the search path.
bool namesModuleFile(const std::string& module) {
  return module.find('/') != std::string::npos || endsWith(module, ".so");
}

std::string functionName(const std::string& module) {
  std::string name = fs::path(module).filename().string();
  if (endsWith(name, ".so")) name.resize(name.size() - 3);
  return name;
}

// The order is the precedence: the given folders, then those of modulePath, and the own folder
// last.
std::vector<std::string> moduleSearchPath(std::vector<std::string> given, const char* modulePath,
                                          const std::string& ownFolder) {
  const std::string folders = modulePath == nullptr ? "" : modulePath;
  std::size_t start = 0;
  while (start < folders.size()) {
    // Without a further colon, find returns npos, and the min cuts it to the end of the text.
    // Empty entries are dropped below, so "/a::/b" adds just "/a" and "/b".
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    if (end > start) given.push_back(folders.substr(start, end - start));
    start = end + 1;
  }
  given.push_back(ownFolder);
  return given;
}

// Relies on Linux's /proc. An empty result means the file is unknown, which modulesFolderBeside
// answers with the configured folder.
std::string executableFile() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.string();
}

// Asks the dynamic linker which loaded object contains the address, then resolves symbolic links,
// so that folders are sought beside the real file.
std::string fileHolding(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  std::error_code error;
  const fs::path file = fs::canonical(info.dli_fname, error);
  return error ? std::string() : file.string();
}

// The first relative folder that exists wins: "/usr/bin/qz" with "../lib/qz" is tried as
// "/usr/lib/qz". The configured folder is returned without checking that it exists.
std::string modulesFolderBeside(const std::string& self, const std::vector<std::string>& relatives,
                                const std::string& configured) {
  if (self.empty()) return configured;
  for (const std::string& relative : relatives) {
    std::error_code error;
    const fs::path beside = (fs::path(self).parent_path() / relative).lexically_normal();
    if (fs::is_directory(beside, error)) return beside.string();
  }
  return configured;
}

std::vector<FoundModule> findModules(const std::vector<std::string>& searchPath) {
  // Being a map, it drops later files of the same name and puts the result in name order.
  std::map<std::string, std::string> found;
  for (const std::string& folder : searchPath) {
    std::error_code error;
    // A folder that cannot be opened or read on ends its own loop through the error code, and the
    // search goes on with the next.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
      const std::string file = entry->path().filename().string();
      // A file called just ".so" would give an empty module name.
      if (!endsWith(file, ".so") || file.size() == 3 || !isFile(entry->path())) continue;
      found.emplace(functionName(file), entry->path().string());  // the first folder wins
    }
  }
  std::vector<FoundModule> modules;
  for (const auto& [name, path] : found) modules.push_back({name, path});
  return modules;
}

std::string locateModule(const std::string& module, const std::vector<std::string>& searchPath) {
  if (module.empty()) throw ModuleNotFound(module, "the module name is empty");
  if (namesModuleFile(module)) {
    if (!isFile(module))
      throw ModuleNotFound(module, "module file " + quoted(module) + " not found");
    return module;
  }
  // Walks the folders in the same order as findModules, so both settle on the same file for a
  // name.
  for (const std::string& folder : searchPath) {
    const fs::path candidate = fs::path(folder) / (module + ".so");
    if (isFile(candidate)) return candidate.string();
  }
  std::string searched;
  for (const std::string& folder : searchPath) searched += (searched.empty() ? "" : ":") + folder;
  std::vector<std::string> names;
  for (const FoundModule& found : findModules(searchPath)) names.push_back(found.name);
  const std::string nearest = nearestName(module, names);
  throw ModuleNotFound(module, "module " + quoted(module) + " not found (looked for " +
                                   (module.size() <= quotedMost ? module + ".so" : "NAME.so") +
                                   " in " + searched + ")" +
                                   (nearest.empty() ? "" : "; did you mean " + nearest + "?"));
}

ModuleFinder::ModuleFinder(std::vector<std::string> searchPath)
    : searchPath_(std::move(searchPath)) {}

// File names go straight to the cache and are never entered in byName_, so a new search path does
// not concern them.
Module& ModuleFinder::load(const std::string& module) {
  if (namesModuleFile(module)) return cache_.load(locateModule(module, searchPath_));
  const auto known = byName_.find(module);
  if (known != byName_.end()) return *known->second;
  // Found and loaded before it is remembered: a failure leaves no entry.
  Module& loaded = cache_.load(locateModule(module, searchPath_));
  // Holds a plain pointer to a module owned by cache_, so the cache must keep it at the same
  // address while the entry exists.
  byName_.emplace(module, &loaded);
  return loaded;
}

void ModuleFinder::setSearchPath(std::vector<std::string> searchPath) {
  searchPath_ = std::move(searchPath);
  // A known name may lead to another file on the new path, so names are resolved afresh; the cache
  // itself is not touched here.
  byName_.clear();
}

}  // namespace qz
