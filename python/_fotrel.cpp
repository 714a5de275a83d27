// fotrel._fotrel: the modules called from Python through the embedding API.
// NumPy arrays in Fortran order go to the module as host arrays over their
// own memory (complex ones are split into the host's two parts); the result
// comes back as a NumPy array over the host's array, which it keeps alive.
// The Python layer (fotrel/__init__.py) brings every argument into that form
// and turns the outcome into return values, warnings and exceptions.
#include <dlfcn.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

#include "catalog/catalog.h"
#include "modules.h"
#include "qzembed/embedding.h"
#include "usage_error.h"
#include "workers/pool.h"

#ifndef FOTREL_MODULES_FROM_PACKAGE
#error "FOTREL_MODULES_FROM_PACKAGE: the modules folder relative to the package in the build"
#endif
#ifndef FOTREL_MODULES_INSTALLED
#error "FOTREL_MODULES_INSTALLED: the modules folder relative to the installed package"
#endif
#ifndef FOTREL_BUILD_MODULE_DIR
#error "FOTREL_BUILD_MODULE_DIR: the modules folder of the build, as configured"
#endif

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

// The modules loaded so far, each with the lock that keeps its calls one at
// a time: a module's static state (the division engine, the cached tables)
// belongs to one call at a time. Calls of different modules run at once.
// set_threads waits for every call to end, then unloads them all, so that
// each module reads the new thread count when it is loaded again.
class Registry {
 public:
  // Runs one call of the module in `file`; the GIL must be released.
  qz::CallResult call(const std::string& file, const std::vector<const qzArray*>& inputs,
                      int numResults, const qz::PieceOptions* pieces = nullptr) {
    std::shared_lock<std::shared_mutex> running(unloading_);
    qz::Module* module = nullptr;
    std::mutex* lock = nullptr;
    {
      std::lock_guard<std::mutex> guard(loading_);
      module = &cache_->load(file);
      std::unique_ptr<std::mutex>& entry = locks_[module];
      if (!entry) entry = std::make_unique<std::mutex>();
      lock = entry.get();
    }
    std::lock_guard<std::mutex> one(*lock);
    return pieces != nullptr ? qz::callInPieces(*module, inputs, numResults, *pieces)
                             : module->call(inputs, numResults);
  }

  // A fork waits for the calls in progress and copies a registry that no
  // thread holds: the child's only thread (the forking one) can then call
  // any module, whose state no call was halfway through changing.
  void beforeFork() {
    unloading_.lock();
    loading_.lock();
  }
  void afterForkInParent() {
    loading_.unlock();
    unloading_.unlock();
  }
  // The child's locks are made anew: the parent's record waiters (threads
  // that are not in the child) that an unlock would wait on.
  void afterForkInChild() {
    new (&unloading_) std::shared_mutex;
    new (&loading_) std::mutex;
  }

  // Unloads every module once no call runs.
  void unloadAll() {
    std::unique_lock<std::shared_mutex> alone(unloading_);
    std::lock_guard<std::mutex> guard(loading_);
    locks_.clear();
    cache_ = std::make_unique<qz::ModuleCache>();
  }

 private:
  std::shared_mutex unloading_;
  std::mutex loading_;
  std::unique_ptr<qz::ModuleCache> cache_ = std::make_unique<qz::ModuleCache>();
  std::map<const qz::Module*, std::unique_ptr<std::mutex>> locks_;
};

// Never destroyed: modules stay loaded until the process ends, as in a host
// session, and no module is unloaded while the interpreter shuts down
// around a thread that may still be in a call.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

// The modules folder of this package: beside it in the build, under the
// prefix in an installation, the configured folder otherwise.
std::string packageModuleDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&packageModuleDirectory), &info) != 0 &&
      info.dli_fname != nullptr) {
    std::error_code error;
    const fs::path self = fs::canonical(info.dli_fname, error);
    if (!error) {
      for (const char* relative : {FOTREL_MODULES_FROM_PACKAGE, FOTREL_MODULES_INSTALLED}) {
        const fs::path beside = (self.parent_path() / relative).lexically_normal();
        if (fs::is_directory(beside, error)) return beside.string();
      }
    }
  }
  return FOTREL_BUILD_MODULE_DIR;
}

// The folders a bare function name is looked for in: QZ_MODULE_PATH's, then
// this package's modules (where qzrun has its own build's or installation's).
std::vector<std::string> searchPath() {
  std::vector<std::string> path = qzrun::moduleSearchPath({});
  path.back() = packageModuleDirectory();
  return path;
}

struct ClassOfDtype {
  qzClassID classID;
  bool complex;
};

// The host class of a NumPy dtype; TypeError for one no class holds.
ClassOfDtype classOf(const py::dtype& type, std::size_t position) {
  const char kind = type.kind();
  const py::ssize_t size = type.itemsize();
  const auto refuse = [&]() -> ClassOfDtype {
    const std::string name = py::str(static_cast<const py::handle&>(type));
    throw py::type_error("argument " + std::to_string(position) + ": dtype " + name +
                         " has no host class");
  };
  switch (kind) {
    case 'b': return {qzLOGICAL_CLASS, false};
    case 'f':
      if (size == 8) return {qzDOUBLE_CLASS, false};
      if (size == 4) return {qzSINGLE_CLASS, false};
      return refuse();
    case 'c':
      if (size == 16) return {qzDOUBLE_CLASS, true};
      if (size == 8) return {qzSINGLE_CLASS, true};
      return refuse();
    case 'i':
    case 'u': {
      const bool isSigned = kind == 'i';
      switch (size) {
        case 1: return {isSigned ? qzINT8_CLASS : qzUINT8_CLASS, false};
        case 2: return {isSigned ? qzINT16_CLASS : qzUINT16_CLASS, false};
        case 4: return {isSigned ? qzINT32_CLASS : qzUINT32_CLASS, false};
        case 8: return {isSigned ? qzINT64_CLASS : qzUINT64_CLASS, false};
        default: return refuse();
      }
    }
    default: return refuse();
  }
}

const char* dtypeOf(qzClassID classID) {
  switch (classID) {
    case qzLOGICAL_CLASS: return "bool";
    case qzDOUBLE_CLASS: return "float64";
    case qzSINGLE_CLASS: return "float32";
    case qzINT8_CLASS: return "int8";
    case qzUINT8_CLASS: return "uint8";
    case qzINT16_CLASS: return "int16";
    case qzUINT16_CLASS: return "uint16";
    case qzINT32_CLASS: return "int32";
    case qzUINT32_CLASS: return "uint32";
    case qzINT64_CLASS: return "int64";
    case qzUINT64_CLASS: return "uint64";
    case qzCHAR_CLASS: return "uint16";  // UTF-16 code units
    default: return nullptr;
  }
}

// The host's dimensions of an array: its shape, a 0-d array 1 x 1 and a
// 1-D array of n elements a 1 x n row, as the host's literals are.
std::vector<qzSize64> hostDims(const py::array& array) {
  std::vector<qzSize64> dims;
  for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
    dims.push_back(static_cast<qzSize64>(array.shape(axis)));
  }
  if (dims.size() == 1) dims.insert(dims.begin(), 1);
  if (dims.empty()) dims = {1, 1};
  return dims;
}

// A host array for one argument, which must be a Fortran-ordered, aligned
// array of native byte order. Real arrays are wrapped without a copy; the
// parts of complex ones are copied out of NumPy's interleaved pairs.
template <typename T>
qz::ArrayPtr splitComplex(const py::array& array, qzClassID classID,
                          const std::vector<qzSize64>& dims) {
  qz::ArrayPtr host = qz::makeArray(classID, dims, qzCOMPLEX);
  const auto* pairs = static_cast<const std::complex<T>*>(array.data());
  T* real = qz::dataOf<T>(host.get());
  T* imag = qz::imagOf<T>(host.get());
  const auto count = static_cast<std::size_t>(array.size());
  for (std::size_t i = 0; i < count; ++i) {
    real[i] = pairs[i].real();
    imag[i] = pairs[i].imag();
  }
  return host;
}

qz::ArrayPtr toHost(const py::array& array, std::size_t position) {
  const ClassOfDtype type = classOf(array.dtype(), position);
  const int flags = py::detail::array_proxy(array.ptr())->flags;
  const bool fortran = (flags & py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_) != 0;
  const bool aligned = (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
  if (!fortran || !aligned || !array.dtype().attr("isnative").cast<bool>()) {
    throw py::value_error("argument " + std::to_string(position) +
                          ": the array must be aligned, in Fortran order and native byte order");
  }
  const std::vector<qzSize64> dims = hostDims(array);
  if (type.complex) {
    return type.classID == qzDOUBLE_CLASS ? splitComplex<double>(array, type.classID, dims)
                                          : splitComplex<float>(array, type.classID, dims);
  }
  // Modules only read their inputs; the host's interface hands them out as
  // const arrays whatever their memory.
  return qz::wrapArray(type.classID, dims, const_cast<void*>(array.data()));
}

template <typename T>
py::array joinComplex(const qzArray* host, const py::dtype& type,
                      const std::vector<py::ssize_t>& shape,
                      const std::vector<py::ssize_t>& strides) {
  py::array out(type, shape, strides);
  auto* pairs = static_cast<std::complex<T>*>(out.mutable_data());
  const T* real = qz::dataOf<T>(host);
  const T* imag = qz::imagOf<T>(host);
  const auto count = static_cast<std::size_t>(out.size());
  for (std::size_t i = 0; i < count; ++i) pairs[i] = {real[i], imag[i]};
  return out;
}

// The result as a NumPy array in Fortran order: over the host array itself
// when it is real (the array lives as long as the NumPy one), copied when
// complex.
py::object fromHost(qz::ArrayPtr host) {
  const qzClassID classID = qzGetClassID(host.get());
  const char* name = dtypeOf(classID);
  if (name == nullptr) {
    throw py::type_error(std::string("the module returned an array of class ") +
                         qz::className(classID) + ", which has no NumPy dtype");
  }
  const py::dtype type(name);
  std::vector<py::ssize_t> shape;
  std::vector<py::ssize_t> strides;
  py::ssize_t stride = type.itemsize();
  for (qzSize64 d : qz::dimsOf(host.get())) {
    shape.push_back(static_cast<py::ssize_t>(d));
    strides.push_back(stride);
    stride *= static_cast<py::ssize_t>(d);
  }
  if (qzIsComplex(host.get())) {
    // Twice the element size: the strides of the interleaved pairs.
    for (py::ssize_t& s : strides) s *= 2;
    if (classID == qzDOUBLE_CLASS) {
      return joinComplex<double>(host.get(), py::dtype("complex128"), shape, strides);
    }
    if (classID == qzSINGLE_CLASS) {
      return joinComplex<float>(host.get(), py::dtype("complex64"), shape, strides);
    }
    throw py::type_error(std::string("the module returned a complex ") + qz::className(classID) +
                         " array, which has no NumPy dtype");
  }
  void* data = qzGetData(host.get());
  py::capsule owner(host.get(), [](void* array) { qzDestroyArray(static_cast<qzArray*>(array)); });
  host.release();
  return py::array(type, shape, strides, data, owner);
}

// Pending Python signals, asked between the pieces of a call with the GIL
// held; the exception a handler raised (KeyboardInterrupt) is kept for the
// caller to raise once the call has ended.
class SignalCheck {
 public:
  bool operator()() {
    py::gil_scoped_acquire held;
    if (PyErr_CheckSignals() == 0) return false;
    raised_ = std::make_unique<py::error_already_set>();
    return true;
  }
  void raiseIfAny() {
    if (raised_) throw std::move(*raised_);
  }

 private:
  std::unique_ptr<py::error_already_set> raised_;
};

// How a call is cut: (image_count, piece_elements, layout), the layout a
// (positions, channels, position_step, channel_step) tuple or None.
struct Pieces {
  qz::PieceOptions options;
  qz::ElementLayout layout;
};

std::unique_ptr<Pieces> piecesFrom(const py::object& spec) {
  if (spec.is_none()) return nullptr;
  auto pieces = std::make_unique<Pieces>();
  const auto items = spec.cast<py::tuple>();
  pieces->options.imageCount = items[0].cast<int>();
  pieces->options.pieceElements = items[1].cast<qzSize64>();
  if (!items[2].is_none()) {
    const auto layout = items[2].cast<py::tuple>();
    pieces->layout = {layout[0].cast<qzSize64>(), layout[1].cast<qzSize64>(),
                      layout[2].cast<std::ptrdiff_t>(), layout[3].cast<std::ptrdiff_t>()};
    pieces->options.layout = &pieces->layout;
  }
  return pieces;
}

// One module call: arguments already in the host's form, the GIL released
// while the module runs; cut into pieces as `pieces` says (None: one call).
// Returns (ok, identifier, message, warnings, result).
py::tuple callModule(const std::string& file, const py::list& arguments, int numResults,
                     const py::object& piecesSpec) {
  const std::unique_ptr<Pieces> pieces = piecesFrom(piecesSpec);
  SignalCheck signals;
  if (pieces) pieces->options.interrupted = [&signals] { return signals(); };
  std::vector<py::array> arrays;
  std::vector<qz::ArrayPtr> hosts;
  std::vector<const qzArray*> inputs;
  std::size_t position = 0;
  for (const py::handle item : arguments) {
    ++position;
    if (!py::isinstance<py::array>(item)) {
      throw py::type_error("argument " + std::to_string(position) + " is not a NumPy array");
    }
    arrays.push_back(py::reinterpret_borrow<py::array>(item));
    try {
      hosts.push_back(toHost(arrays.back(), position));
    } catch (const qz::HostError& error) {
      if (error.identifier() == "qz:outOfMemory") {
        PyErr_SetString(PyExc_MemoryError, error.text().c_str());
        throw py::error_already_set();
      }
      throw std::runtime_error("argument " + std::to_string(position) + ": " + error.text());
    }
    inputs.push_back(hosts.back().get());
  }

  qz::CallResult outcome;
  std::string loadFailure;
  {
    py::gil_scoped_release released;
    try {
      outcome = registry().call(file, inputs, numResults, pieces ? &pieces->options : nullptr);
    } catch (const qz::LoadError& failure) {
      loadFailure = failure.what();
    }
  }
  if (!loadFailure.empty()) throw py::import_error(loadFailure);
  signals.raiseIfAny();

  py::object result = py::none();
  if (outcome.ok && outcome.result) result = fromHost(std::move(outcome.result));
  return py::make_tuple(outcome.ok, outcome.identifier, outcome.message, outcome.warnings, result);
}

// The file of a module given by function name or path, found as qzrun finds
// it; FileNotFoundError when there is none.
std::string locate(const std::string& module) {
  try {
    return qzrun::locateModule(module, searchPath());
  } catch (const qzrun::UsageError& failure) {
    PyErr_SetString(PyExc_FileNotFoundError, failure.what());
    throw py::error_already_set();
  }
}

// The catalog entry of a function name as a dict, or None.
py::object catalogEntry(const std::string& name) {
  const fotrel::ModuleInfo* info = fotrel::findModuleInfo(name);
  if (info == nullptr) return py::none();
  py::list arguments;
  for (const fotrel::ArgumentInfo& argument : info->arguments) {
    arguments.append(py::make_tuple(argument.name, argument.meaning));
  }
  py::dict entry;
  entry["name"] = info->name;
  entry["summary"] = info->summary;
  entry["arguments"] = arguments;
  entry["rule"] = info->rule;
  entry["formula"] = info->formula;
  entry["result_class"] = info->resultClass.words;
  entry["reports_division"] = info->reportsDivision;
  entry["example"] = info->example;
  entry["image_count"] = info->shape.imageCount;
  entry["elementwise"] = info->shape.elementwise;
  return entry;
}

// Sets the variable through os.environ, with the GIL, so that Python's copy
// of the environment agrees, then waits for the calls in progress with the
// GIL released and unloads the modules. Nothing here waits for the GIL while
// holding the registry, which a fork (with the GIL held) waits for.
void setThreads(unsigned count) {
  py::module_::import("os").attr("environ")[py::str("QZ_NUM_THREADS")] =
      py::str(std::to_string(count));
  py::gil_scoped_release released;
  registry().unloadAll();
}

// os.fork's hooks (fotrel registers them): the wait for the calls in
// progress runs with the GIL released, since a call may take it between
// its pieces.
void beforeFork() {
  py::gil_scoped_release released;
  registry().beforeFork();
}
void afterForkInParent() { registry().afterForkInParent(); }
void afterForkInChild() { registry().afterForkInChild(); }

// The worker threads a module loaded now starts, read as each module reads
// QZ_NUM_THREADS.
unsigned threadCount() { return workers::threadCountFrom(std::getenv("QZ_NUM_THREADS")); }

}  // namespace

PYBIND11_MODULE(_fotrel, m) {
  m.doc() = "The modules' calls through the host's embedding API (used by fotrel).";
  m.def("call", &callModule, py::arg("file"), py::arg("arguments"), py::arg("nargout"),
        py::arg("pieces") = py::none());
  m.def("locate", &locate, py::arg("module"));
  m.def("search_path", &searchPath);
  m.def("catalog_entry", &catalogEntry, py::arg("name"));
  m.def("set_threads", &setThreads, py::arg("count"));
  m.def("thread_count", &threadCount);
  m.def("before_fork", &beforeFork);
  m.def("after_fork_in_parent", &afterForkInParent);
  m.def("after_fork_in_child", &afterForkInChild);
  // For the tests: host arrays alive, and the host's allocation-failure hook.
  m.def("live_arrays", &qz::liveArrayCount);
  m.def("fail_allocation_after", &qz::failAllocationAfter, py::arg("count"));
  m.def("allocation_failure_pending", &qz::allocationFailurePending);
}
