// qzrun's image readers and writers, loaded from the image plugin on the
// first call that needs one. Until then no image library is in the process;
// a plugin that cannot be loaded is a file error of the image that needed
// it, naming the plugin, and qzrun goes on without images.
#include "image_plugin.h"

#include <dlfcn.h>

#include <cstring>

#include "file_error.h"
#include "image_shared.h"

#ifndef QZRUN_VERSION
#error "QZRUN_VERSION: the project version"
#endif

namespace qzrun {

namespace {

struct Plugin {
  const ImageFunctions* functions = nullptr;
  std::string failure;  // why it cannot be loaded, when it cannot
};

// The plugin's path: in the folder the host's libraries were loaded from,
// whichever qzrun's library search path found (the build's lib/, an
// installation's, or LD_LIBRARY_PATH's), so that qzrun always takes the
// plugin of the libraries it runs with. A path, not a name for dlopen to
// search: the search would go by the caller's search path, which a
// sanitizer's interposed dlopen does not have.
std::string pluginPath() {
  Dl_info library{};
  if (dladdr(reinterpret_cast<const void*>(&qzGetClassID), &library) == 0 ||
      library.dli_fname == nullptr) {
    return imagePluginName;
  }
  const std::string file = library.dli_fname;
  const std::size_t slash = file.rfind('/');
  if (slash == std::string::npos) return imagePluginName;
  return file.substr(0, slash + 1) + imagePluginName;
}

Plugin load() {
  Plugin plugin;
  const std::string name = imagePluginName;
  const std::string cannot = "images need qzrun's image support, " + name + ", which ";
  // Never closed: the readers' objects (a PageWriter) and their code live
  // as long as qzrun does.
  void* handle = dlopen(pluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    plugin.failure = cannot + "cannot be loaded: " + (why != nullptr ? why : "no reason given");
    return plugin;
  }
  using Entry = const ImageFunctions* (*)();
  const auto entry = reinterpret_cast<Entry>(dlsym(handle, "qzrunImageFunctions"));
  const ImageFunctions* functions = entry != nullptr ? entry() : nullptr;
  if (functions == nullptr) {
    plugin.failure = cannot + "is not qzrun's image plugin (it has no qzrunImageFunctions)";
  } else if (functions->size != sizeof(ImageFunctions) ||
             std::strcmp(functions->version, QZRUN_VERSION) != 0) {
    plugin.failure = cannot + "is of another build (qzrun " + std::string(functions->version) +
                     ", this is " + QZRUN_VERSION + ")";
  } else {
    plugin.functions = functions;
  }
  return plugin;
}

// Loaded once, on first use; the calling thread alone calls it.
const Plugin& plugin() {
  static const Plugin loaded = load();
  return loaded;
}

const ImageFunctions& forReading(const std::string& path) {
  if (plugin().functions == nullptr) fileError(path, plugin().failure);
  return *plugin().functions;
}

const ImageFunctions& forWriting(const std::string& path) {
  if (plugin().functions == nullptr) writeError(path, plugin().failure);
  return *plugin().functions;
}

}  // namespace

bool imagesSupported() { return true; }

long pngPages(const std::string& path) { return forReading(path).pngPages(path); }
qz::ArrayPtr readPng(const ImageSource& source) { return forReading(source.path).readPng(source); }
void writePng(const std::string& path, const qzArray* array, const WriteOptions& options) {
  forWriting(path).writePng(path, array, options);
}
long tiffPages(const std::string& path) { return forReading(path).tiffPages(path); }
qz::ArrayPtr readTiff(const ImageSource& source) {
  return forReading(source.path).readTiff(source);
}
void writeTiff(const std::string& path, const qzArray* array, const WriteOptions& options) {
  forWriting(path).writeTiff(path, array, options);
}
std::unique_ptr<PageWriter> writeTiffPages(const std::string& path, const WriteOptions& options,
                                           long pages, const std::string& description) {
  return forWriting(path).writeTiffPages(path, options, pages, description);
}
std::string imageJDescription(const std::string& path) {
  return forReading(path).imageJDescription(path);
}
std::unique_ptr<TiffBandWriter> writeTiffBands(const std::string& path, qzClassID classID,
                                               std::uint32_t height, std::uint32_t width,
                                               const WriteOptions& options) {
  return forWriting(path).writeTiffBands(path, classID, height, width, options);
}

// Nothing is whole that cannot be read, a file that cannot be read states
// no pixel size and has no bands to stream: without the plugin, such an
// output is made again, and the read of the image reports why it cannot.
bool wholePng(const std::string& path) {
  return plugin().functions != nullptr && plugin().functions->wholePng(path);
}
bool wholeTiff(const std::string& path) {
  return plugin().functions != nullptr && plugin().functions->wholeTiff(path);
}
std::optional<Resolution> imageResolution(const ImageSource& source) {
  if (plugin().functions == nullptr) return std::nullopt;
  return plugin().functions->imageResolution(source);
}
std::unique_ptr<TiffBands> tiffBands(const std::string& path) {
  if (plugin().functions == nullptr) return nullptr;
  return plugin().functions->tiffBands(path);
}

}  // namespace qzrun
