// libzub: the error and warning service, and loading and calling modules.
// Errors unwind as a C++ exception from the service to the call frame, the
// one place that catches them; the frame then frees what the call created.
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "host/zub.h"
#include "internal.h"
#include "qzembed/embedding.h"

extern "C" {

void zubErrMsgTxt(const char* text) { qz::detail::raise("", text == nullptr ? "" : text); }

void zubErrMsgIdAndTxt(const char* identifier, const char* format, ...) {
  std::string text;
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length > 0) {
      text.resize(static_cast<std::size_t>(length) + 1);
      std::vsnprintf(text.data(), text.size(), format, again);
      text.resize(static_cast<std::size_t>(length));
    }
    va_end(again);
  }
  qz::detail::raise(identifier == nullptr ? "" : identifier, std::move(text));
}

void zubWarnMsgTxt(const char* text) {
  const char* shown = text == nullptr ? "" : text;
  if (qz::detail::CallFrame* frame = qz::detail::currentFrame()) {
    // A warning that cannot be kept ends the call: dropping it unseen would
    // hide what the module had to say about its result.
    try {
      qz::detail::allocationPoint();
      frame->warnings.emplace_back(shown);
    } catch (const std::bad_alloc&) {
      qz::detail::raiseOutOfMemory();
    }
  } else {
    std::fprintf(stderr, "warning: %s\n", shown);
  }
}

}  // extern "C"

namespace qz {

Module::Module(const std::string& path) try : path_(path) {
  // A name without a slash would make the loader search the system paths;
  // the host loads exactly the file it was given.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  try {
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  } catch (const abi::__forced_unwind&) {
    throw;  // a thread being cancelled, not a failed load
  } catch (...) {
    // A static initialiser of the module, or of a library it brings in,
    // threw through the loader, which cannot undo that: the half-loaded files
    // stay, and the loader's lock may stay taken. Refused, and said plainly.
    throw LoadError("cannot load module '" + path +
                    "': an initialiser raised an exception while it was loaded, and the loader "
                    "may not load modules soundly any more");
  }
  if (handle_ == nullptr) {
    const char* why = dlerror();
    throw LoadError("cannot load module '" + path + "': " + (why ? why : "unknown reason"));
  }
  void* symbol = dlsym(handle_, "zubFunction");
  if (symbol == nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
    throw LoadError("'" + path + "' is not a module: it has no zubFunction entry point");
  }
  entry_ = reinterpret_cast<void (*)(int, qzArray**, int, const qzArray**)>(symbol);
} catch (const std::bad_alloc&) {
  // Only the texts above can run out of memory, and then handle_ is already
  // closed or never taken.
  throw LoadError("cannot load module: out of memory");
}

Module::~Module() {
  if (handle_ != nullptr) dlclose(handle_);
}

Module& ModuleCache::load(const std::string& path) {
  // Keyed by the file, however it was named, so that a module is loaded once
  // and its static state is never split between two copies. A path that does
  // not resolve keeps its absolute form; loading it then fails below.
  std::error_code error;
  std::filesystem::path file = std::filesystem::canonical(path, error);
  if (error) file = std::filesystem::absolute(path, error);
  const std::string key = error ? path : file.string();
  const auto found = loaded_.find(key);
  if (found != loaded_.end()) return *found->second;
  // Loaded before it is stored: a file that fails leaves no entry behind.
  auto module = std::make_unique<Module>(path);
  return *loaded_.emplace(key, std::move(module)).first->second;
}

namespace {

// Installs a frame for one call and restores the previous one however the
// call ends; frees whatever the call created and did not hand over.
class FrameGuard {
 public:
  FrameGuard() : previous_(detail::currentFrame()) { detail::currentFrame() = &frame_; }
  ~FrameGuard() {
    detail::currentFrame() = previous_;
    for (detail::ArrayImpl* array : frame_.created) qzDestroyArray(array);
  }
  FrameGuard(const FrameGuard&) = delete;
  FrameGuard& operator=(const FrameGuard&) = delete;

  detail::CallFrame& frame() { return frame_; }

  // Takes the array off the frame's list; false when the call did not create it.
  bool release(qzArray* array) {
    auto& list = frame_.created;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (*it == array) {
        list.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  detail::CallFrame* previous_;
  detail::CallFrame frame_;
};

}  // namespace

// The call itself. Anything but std::bad_alloc ends inside; that one leaves
// it only after the guard has freed what the call made.
CallResult Module::callGuarded(const std::vector<const qzArray*>& inputs, int numResults) {
  CallResult outcome;
  FrameGuard guard;
  detail::allocationPoint();
  const std::size_t slotCount = numResults > 1 ? static_cast<std::size_t>(numResults) : 1;
  std::vector<qzArray*> slots(slotCount, nullptr);
  std::vector<const qzArray*> args(inputs);

  try {
    entry_(numResults, slots.data(), static_cast<int>(args.size()), args.data());
    outcome.ok = true;
  } catch (const HostError& error) {
    outcome.identifier = error.identifier();
    outcome.message = error.text();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    outcome.identifier = "qz:call:unexpectedException";
    outcome.message = "The module raised an exception the host does not know.";
  }
  outcome.warnings = std::move(guard.frame().warnings);

  if (outcome.ok && slots[0] != nullptr) {
    if (guard.release(slots[0])) {
      outcome.result.reset(slots[0]);
    } else {
      outcome.ok = false;
      detail::allocationPoint();
      outcome.identifier = "qz:call:foreignResult";
      outcome.message = "The module returned an array that it did not create.";
    }
  }
  return outcome;
}

CallResult Module::call(const std::vector<const qzArray*>& inputs, int numResults) {
  try {
    return callGuarded(inputs, numResults);
  } catch (const std::bad_alloc&) {
    // Made without taking memory: both texts fit a string's inline buffer.
    CallResult outOfMemory;
    outOfMemory.identifier = "qz:outOfMemory";
    outOfMemory.message = "Out of memory.";
    return outOfMemory;
  }
}

}  // namespace qz
