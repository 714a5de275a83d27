// Finding modules, for every host: the folders searched for a module given
// by its function name, the modules folder that belongs with a host's own
// files (an executable, a package's extension), name to file, and a set of
// loaded modules that finds each name once.
#ifndef QZEMBED_FINDER_H
#define QZEMBED_FINDER_H

#include <map>
#include <string>
#include <vector>

#include "qzembed/embedding.h"

namespace qz {

// A module that is not where the host looked: a file that is not there, or
// a function name that no folder of the search path has a NAME.so for.
// what() says which and where it looked, and names a module found under a
// name near the one asked for.
class QZ_API ModuleNotFound : public LoadError {
 public:
  ModuleNotFound(std::string module, const std::string& text);
  const std::string& module() const { return module_; }

 private:
  std::string module_;
};

// Whether MODULE names a file (it holds a '/' or ends in .so) rather than a
// function to look up.
QZ_API bool namesModuleFile(const std::string& module);

// The function a module provides, as messages name it: "pixquot" for
// "pixquot", "build/modules/pixquot.so" and "pixquot.so".
QZ_API std::string functionName(const std::string& module);

// Of names, the one nearest to name, as a misspelling of it, or "" when none
// is near enough to suggest.
QZ_API std::string nearestName(const std::string& name, const std::vector<std::string>& names);

// Where a host looks for a function name, in order: the folders it was
// given (qzrun's --module-path), those of modulePath (QZ_MODULE_PATH's
// value, folders between colons; null when it is not set), its own modules
// folder. A host reads the variable where no other thread changes it.
QZ_API std::vector<std::string> moduleSearchPath(std::vector<std::string> given,
                                                 const char* modulePath,
                                                 const std::string& ownFolder);

// The file of the running executable, and the shared object that holds an
// address (canonical paths); "" when the system does not say.
QZ_API std::string executableFile();
QZ_API std::string fileHolding(const void* address);

// The modules folder of a host whose own file is `self`: the first of the
// folders `relatives` (relative to self's folder, as a build and an
// installation lay them out) that exists, else `configured`. So a build or
// an installation that was moved or copied still finds its own modules.
QZ_API std::string modulesFolderBeside(const std::string& self,
                                       const std::vector<std::string>& relatives,
                                       const std::string& configured);

// A module file found on the search path.
struct QZ_API FoundModule {
  std::string name;  // the function name
  std::string path;
};

// Every NAME.so on the search path, each name once (the one a lookup would
// load), sorted by name.
QZ_API std::vector<FoundModule> findModules(const std::vector<std::string>& searchPath);

// The file of a module: MODULE itself when it names a file, else the first
// NAME.so on the search path. Throws ModuleNotFound when there is none.
QZ_API std::string locateModule(const std::string& module,
                                const std::vector<std::string>& searchPath);

// Modules by the names a host is given, loaded once each (through a
// ModuleCache, so a file is one Module however it is named). A function name
// is looked up on the search path at its first use only; a new search path
// looks each name up again, and the modules stay loaded. A file name is
// resolved at every load, since it may be relative to a folder that changes.
class QZ_API ModuleFinder {
 public:
  explicit ModuleFinder(std::vector<std::string> searchPath = {});
  ModuleFinder(const ModuleFinder&) = delete;
  ModuleFinder& operator=(const ModuleFinder&) = delete;

  // Throws ModuleNotFound, or LoadError as Module does; a failure is not
  // remembered.
  Module& load(const std::string& module);

  void setSearchPath(std::vector<std::string> searchPath);
  const std::vector<std::string>& searchPath() const { return searchPath_; }

 private:
  std::vector<std::string> searchPath_;
  ModuleCache cache_;
  std::map<std::string, Module*> byName_;
};

}  // namespace qz

#endif  // QZEMBED_FINDER_H
