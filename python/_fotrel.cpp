// fotrel._fotrel: the modules called from Python through the embedding API.
// NumPy arrays in Fortran order go to the module as host arrays over their
// own memory (complex ones are split into the host's two parts); the result
// comes back as a NumPy array over the host's array, which it keeps alive.
// The Python layer (fotrel/__init__.py) brings every argument into that form
// and turns the outcome into return values, warnings and exceptions.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "qzembed/classes.h"
#include "qzembed/embedding.h"
#include "qzembed/finder.h"
#include "qzembed/limits.h"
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

namespace {

// The modules folder of this package: beside it in the build, under the
// prefix in an installation, the configured folder otherwise. Found once:
// the package's own file does not move while it is loaded.
const std::string& packageModuleDirectory() {
  static const std::string* folder = new std::string(qz::modulesFolderBeside(
      qz::fileHolding(reinterpret_cast<const void*>(&packageModuleDirectory)),
      {FOTREL_MODULES_FROM_PACKAGE, FOTREL_MODULES_INSTALLED}, FOTREL_BUILD_MODULE_DIR));
  return *folder;
}

// QZ_MODULE_PATH as it is now, read with the GIL held, so that no Python
// thread changes the environment meanwhile; nullopt when it is not set.
using ModulePath = std::optional<std::string>;

ModulePath modulePathSetting() {
  const char* value = std::getenv("QZ_MODULE_PATH");
  return value == nullptr ? ModulePath() : ModulePath(value);
}

// The folders a bare function name is looked for in: QZ_MODULE_PATH's, then
// this package's modules (where qzrun has its own build's or installation's).
std::vector<std::string> searchPathOf(const ModulePath& modulePath) {
  return qz::moduleSearchPath({}, modulePath ? modulePath->c_str() : nullptr,
                              packageModuleDirectory());
}

// The modules loaded so far, each with the lock that keeps its calls one at
// a time: a module's static state (the division engine, the cached tables)
// belongs to one call at a time (to one piece of a call cut into pieces: the
// host's copies between the pieces need no module). Calls of different
// modules run at once. A function name is found once, and again only when
// QZ_MODULE_PATH changes.
// set_threads waits for every call to end, then unloads them all, so that
// each module reads the new thread count when it is loaded again.
class Registry {
 public:
  // Runs one call of the module (a function name or a file); the GIL must
  // be released. Throws ModuleNotFound or LoadError.
  // With pieces, a module that works element by element is called in
  // pieces (qz::callInPieces).
  qz::CallResult call(const std::string& module, const ModulePath& modulePath,
                      const std::vector<const qzArray*>& inputs, int numResults,
                      const qz::PieceOptions* pieces = nullptr) {
    std::shared_lock<std::shared_mutex> running(unloading_);
    const Entry entry = resolve(module, modulePath);
    if (pieces == nullptr) {
      std::lock_guard<std::mutex> one(*entry.lock);
      return entry.module->call(inputs, numResults);
    }
    // The lock only around each piece's call of the module: the host's
    // copies into planes and back (an interleaved image's) need no module,
    // so another thread's call of it runs meanwhile.
    qz::PieceOptions locked = *pieces;
    locked.moduleLock = entry.lock;
    return qz::callInPieces(*entry.module, inputs, numResults, locked);
  }

  // The file of the module, loaded; throws as call does.
  std::string locate(const std::string& module, const ModulePath& modulePath) {
    std::shared_lock<std::shared_mutex> running(unloading_);
    return resolve(module, modulePath).module->path();
  }

  // Unloads every module once no call runs.
  void unloadAll() {
    std::unique_lock<std::shared_mutex> alone(unloading_);
    std::lock_guard<std::mutex> guard(loading_);
    locks_.clear();
    finder_.reset();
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

 private:
  struct Entry {
    qz::Module* module;
    std::mutex* lock;
  };

  Entry resolve(const std::string& module, const ModulePath& modulePath) {
    std::lock_guard<std::mutex> guard(loading_);
    if (!finder_) {
      finder_ = std::make_unique<qz::ModuleFinder>(searchPathOf(modulePath));
      modulePath_ = modulePath;
    } else if (modulePath != modulePath_) {
      finder_->setSearchPath(searchPathOf(modulePath));
      modulePath_ = modulePath;
    }
    qz::Module& found = finder_->load(module);
    std::unique_ptr<std::mutex>& lock = locks_[&found];
    if (!lock) lock = std::make_unique<std::mutex>();
    return {&found, lock.get()};
  }

  std::shared_mutex unloading_;
  std::mutex loading_;
  std::unique_ptr<qz::ModuleFinder> finder_;
  ModulePath modulePath_;  // the one finder_'s search path was made from
  std::map<const qz::Module*, std::unique_ptr<std::mutex>> locks_;
};

// Never destroyed: modules stay loaded until the process ends, as in a host
// session, and no module is unloaded while the interpreter shuts down
// around a thread that may still be in a call.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

// The class table's row of a NumPy dtype: the row whose dtype has the same
// kind and item size; TypeError for one no class holds.
const qz::ClassRow& classOf(const py::dtype& type, std::size_t position) {
  const std::string descr = type.kind() + std::to_string(type.itemsize());
  const qz::ClassRow* row = qz::classRowOfDescr(descr);
  if (row == nullptr || row->dtype == nullptr) {
    const std::string name = py::str(static_cast<const py::handle&>(type));
    throw py::type_error("argument " + std::to_string(position) + ": dtype " + name +
                         " has no host class (" + qz::dtypeList() + ")");
  }
  return *row;
}

// The NumPy dtype of a class table row, made once a row: char comes back as
// its UTF-16 code units. Null for a row that has none.
PyObject* dtypeOf(const qz::ClassRow& row) {
  static std::vector<PyObject*>* made = new std::vector<PyObject*>(qz::classRows().size());
  const char* name = row.classID == qzCHAR_CLASS && !row.complex ? "uint16" : row.dtype;
  if (name == nullptr) return nullptr;
  PyObject*& type = (*made)[static_cast<std::size_t>(&row - qz::classRows().data())];
  if (type == nullptr) type = py::dtype(name).release().ptr();  // kept for the process
  return type;
}

// The host's dimensions of an array, by the host's rule for NumPy shapes.
std::vector<qzSize64> hostDims(const py::array& array) {
  std::vector<qzSize64> shape;
  for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
    shape.push_back(static_cast<qzSize64>(array.shape(axis)));
  }
  return qz::hostDims(std::move(shape));
}

// A host array for one argument, which must be a Fortran-ordered, aligned
// array of native byte order. Real arrays are wrapped without a copy; the
// parts of complex ones are split out of NumPy's interleaved pairs.
qz::ArrayPtr toHost(const py::array& array, std::size_t position) {
  const qz::ClassRow& type = classOf(array.dtype(), position);
  const int flags = py::detail::array_proxy(array.ptr())->flags;
  const bool fortran = (flags & py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_) != 0;
  const bool aligned = (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
  if (!fortran || !aligned || !array.dtype().attr("isnative").cast<bool>()) {
    throw py::value_error("argument " + std::to_string(position) +
                          ": the array must be aligned, in Fortran order and native byte order");
  }
  const std::vector<qzSize64> dims = hostDims(array);
  if (type.complex) {
    qz::ArrayPtr host = qz::makeArray(type.classID, dims, qzCOMPLEX);
    qz::splitComplex(type.classID, array.data(), static_cast<std::size_t>(array.size()),
                     qzGetData(host.get()), qzGetImagData(host.get()));
    return host;
  }
  // Modules only read their inputs; the host's interface hands them out as
  // const arrays whatever their memory.
  return qz::wrapArray(type.classID, dims, const_cast<void*>(array.data()));
}

// The result as a NumPy array: over the host array itself when it is real
// (the array lives as long as the NumPy one), copied when complex. In the
// host's Fortran order, or where `view` is given and holds as many
// elements, viewed as that shape: in C order when `transposed` (the host's
// W x H of an H x W), else in Fortran order.
py::object fromHost(qz::ArrayPtr host, const std::vector<py::ssize_t>* view = nullptr,
                    bool transposed = false) {
  const qzClassID classID = qzGetClassID(host.get());
  const bool complex = qzIsComplex(host.get());
  const qz::ClassRow* row = qz::classRowOf(classID, complex);
  PyObject* typeObject = row == nullptr ? nullptr : dtypeOf(*row);
  if (typeObject == nullptr) {
    throw py::type_error(std::string("the module returned ") + (complex ? "a complex " : "an ") +
                         qz::className(classID) + " array, which has no NumPy dtype");
  }
  const auto type = py::reinterpret_borrow<py::dtype>(typeObject);
  const qzSize64* dims = qzGetDimensions_w64(host.get());
  std::vector<py::ssize_t> shape(dims, dims + qzGetNumberOfDimensions_w64(host.get()));
  if (view != nullptr) {
    py::ssize_t elements = 1;
    for (py::ssize_t d : *view) elements *= d;
    if (elements == static_cast<py::ssize_t>(qzGetNumberOfElements_w64(host.get()))) {
      shape = *view;
    } else {
      transposed = false;
    }
  }
  std::vector<py::ssize_t> strides(shape.size());
  py::ssize_t stride = type.itemsize();
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const std::size_t axis = transposed ? shape.size() - 1 - i : i;
    strides[axis] = stride;
    stride *= shape[axis];
  }
  if (complex) {
    py::array out(type, std::move(shape), std::move(strides));
    qz::joinComplex(classID, qzGetData(host.get()), qzGetImagData(host.get()),
                    static_cast<std::size_t>(out.size()), out.mutable_data());
    return std::move(out);
  }
  void* data = qzGetData(host.get());
  py::capsule owner(host.get(), [](void* array) { qzDestroyArray(static_cast<qzArray*>(array)); });
  host.release();
  return py::array(type, std::move(shape), std::move(strides), data, owner);
}

// A module that could not be found or loaded, kept while the GIL is
// released and raised once it is held again: FileNotFoundError for a module
// that is not there, ImportError for a file that does not load.
struct LoadFailure {
  PyObject* type = nullptr;
  std::string text;

  template <typename Action>
  void run(Action action) {
    try {
      action();
    } catch (const qz::ModuleNotFound& failure) {
      type = PyExc_FileNotFoundError;
      text = failure.what();
    } catch (const qz::LoadError& failure) {
      type = PyExc_ImportError;
      text = failure.what();
    }
  }
  void raiseIfAny() const {
    if (type == nullptr) return;
    PyErr_SetString(type, text.c_str());
    throw py::error_already_set();
  }
};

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
// (positions, channels, position_step, channel_step[, row_positions,
// row_step]) tuple or None.
struct Pieces {
  qz::PieceOptions options;
  qz::ElementLayout layout;
};

std::unique_ptr<Pieces> piecesFrom(const py::object& described) {
  if (described.is_none()) return nullptr;
  auto pieces = std::make_unique<Pieces>();
  const auto items = described.cast<py::tuple>();
  pieces->options.imageCount = items[0].cast<int>();
  pieces->options.pieceElements = items[1].cast<qzSize64>();
  if (!items[2].is_none()) {
    const auto layout = items[2].cast<py::tuple>();
    pieces->layout = {layout[0].cast<qzSize64>(), layout[1].cast<qzSize64>(),
                      layout[2].cast<std::ptrdiff_t>(), layout[3].cast<std::ptrdiff_t>()};
    if (layout.size() > 4) {
      pieces->layout.rowPositions = layout[4].cast<qzSize64>();
      pieces->layout.rowStep = layout[5].cast<std::ptrdiff_t>();
    }
    pieces->options.layout = &pieces->layout;
  }
  return pieces;
}

// One module call: arguments already in the host's form, the GIL released
// while the module is found and runs; cut into pieces as `pieces` says
// (None: one call). Returns (ok, identifier, message, warnings, result).
py::tuple callModule(const std::string& module, const py::list& arguments, int numResults,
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

  const ModulePath modulePath = modulePathSetting();
  qz::CallResult outcome;
  LoadFailure failure;
  {
    py::gil_scoped_release released;
    failure.run([&] {
      outcome = registry().call(module, modulePath, inputs, numResults,
                                pieces ? &pieces->options : nullptr);
    });
  }
  failure.raiseIfAny();
  signals.raiseIfAny();

  py::object result = py::none();
  if (outcome.ok && outcome.result) result = fromHost(std::move(outcome.result));
  return py::make_tuple(outcome.ok, outcome.identifier, outcome.message, outcome.warnings, result);
}

// The real class table row of a NumPy type number, or null: the rows of
// NumPy's built-in types, found once by their kind and size as classOf
// finds them, so that a plain call looks its arguments up by index.
const qz::ClassRow* realRowOfTypeNumber(int number) {
  constexpr int builtIn = py::detail::npy_api::NPY_VOID_;
  static const std::array<const qz::ClassRow*, builtIn>* rows = [] {
    auto* found = new std::array<const qz::ClassRow*, builtIn>{};
    for (int i = 0; i < builtIn; ++i) {
      const py::dtype type(i);
      const std::string descr = type.kind() + std::to_string(type.itemsize());
      const qz::ClassRow* row = qz::classRowOfDescr(descr);
      if (row != nullptr && row->dtype != nullptr && !row->complex) (*found)[i] = row;
    }
    return found;
  }();
  return number >= 0 && number < builtIn ? (*rows)[static_cast<std::size_t>(number)] : nullptr;
}

// A point function's call whose arguments need nothing done to them, the
// call of nearly every caller, without the Python layer's work: the images
// 2-D NumPy arrays of a host class, aligned and of native byte order, all
// in Fortran order, or all in C order for a module that works element by
// element (given to it as the host's W x H, which it cannot tell apart);
// the parameters Python floats and ints (a 1 x 1 double, as the host's
// literals are) or float64 arrays in Fortran order. Anything else gives
// NotImplemented before anything is done, and the Python layer takes the
// call. The result comes back as the Python layer gives it; with an error or
// a warning, in the reply that call() gives, for the Python layer to raise.
py::object callPlain(const std::string& module, std::size_t imageCount, bool elementwise,
                     const py::tuple& args, py::ssize_t mostBytes) {
  const auto& api = py::detail::npy_api::get();
  const auto notPlain = [] { return py::reinterpret_borrow<py::object>(Py_NotImplemented); };
  // As many arguments as a point function takes: they are kept on the stack.
  constexpr std::size_t most = 8;
  const std::size_t count = args.size();
  if (imageCount == 0 || imageCount > count || count > most) return notPlain();
  constexpr int aligned = py::detail::npy_api::NPY_ARRAY_ALIGNED_;
  constexpr int fortran = py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_;
  constexpr int cOrder = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_;

  // What each argument is, checked whole before anything is made.
  int orders = fortran | cOrder;  // the orders every image is in
  py::ssize_t imageBytes = 0;
  std::array<const qz::ClassRow*, most> rows{};
  std::array<double, most> numbers{};
  std::array<py::ssize_t, 2> firstShape{};
  static const qzSize64 limit32 = qz::sizeLimit32();
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* item = PyTuple_GET_ITEM(args.ptr(), static_cast<py::ssize_t>(i));
    if (i >= imageCount && PyFloat_CheckExact(item)) {
      numbers[i] = PyFloat_AS_DOUBLE(item);
      continue;
    }
    if (i >= imageCount && PyLong_CheckExact(item)) {
      numbers[i] = PyLong_AsDouble(item);
      if (numbers[i] == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return notPlain();
      }
      continue;
    }
    if (Py_TYPE(item) != api.PyArray_Type_) return notPlain();
    const auto* array = py::detail::array_proxy(item);
    const auto* descr = py::detail::array_descriptor_proxy(array->descr);
    if ((array->flags & aligned) == 0 || (descr->byteorder != '=' && descr->byteorder != '|')) {
      return notPlain();
    }
    const qz::ClassRow* row = realRowOfTypeNumber(descr->type_num);
    if (row == nullptr) return notPlain();
    if (i < imageCount) {
      if (array->nd != 2) return notPlain();
      // Images of other shapes are broadcast by the general way.
      if (i > 0 &&
          (array->dimensions[0] != firstShape[0] || array->dimensions[1] != firstShape[1])) {
        return notPlain();
      }
      firstShape[0] = array->dimensions[0];
      firstShape[1] = array->dimensions[1];
      orders &= array->flags;
      // What a module built for 32-bit sizes cannot address goes in pieces.
      const auto most32 = static_cast<py::ssize_t>(limit32);
      const py::ssize_t elements = array->dimensions[0] * array->dimensions[1];
      if (array->dimensions[0] > most32 || array->dimensions[1] > most32 || elements > most32) {
        return notPlain();
      }
      imageBytes += elements * descr->elsize;
    } else if ((array->flags & fortran) == 0 || row->classID != qzDOUBLE_CLASS) {
      return notPlain();
    }
    rows[i] = row;
  }
  // C order only for a module that works element by element: another may
  // tell its W x H from the H x W it was meant to see.
  if ((orders & (fortran | (elementwise ? cOrder : 0))) == 0) return notPlain();
  // A call that large is cut into pieces, between which Ctrl-C is seen, and
  // none of them beyond what a module built for 32-bit sizes takes.
  if (imageBytes >= mostBytes) return notPlain();
  // Fortran order wins where an image is in both (one row or column).
  const bool transposed = (orders & fortran) == 0;

  static const std::vector<qzSize64> oneByOne = {1, 1};
  std::array<qz::ArrayPtr, most> hosts;
  std::vector<const qzArray*> inputs(count, nullptr);
  std::vector<py::ssize_t> imageShape;
  try {
    for (std::size_t i = 0; i < count; ++i) {
      if (rows[i] == nullptr) {
        hosts[i] = qz::wrapArray(qzDOUBLE_CLASS, oneByOne, &numbers[i]);
      } else {
        const auto* array =
            py::detail::array_proxy(PyTuple_GET_ITEM(args.ptr(), static_cast<py::ssize_t>(i)));
        std::vector<qzSize64> dims(array->dimensions, array->dimensions + array->nd);
        if (i == 0) imageShape.assign(array->dimensions, array->dimensions + array->nd);
        if (i < imageCount && transposed) std::swap(dims[0], dims[1]);
        hosts[i] = qz::wrapArray(rows[i]->classID, qz::hostDims(std::move(dims)), array->data);
      }
      inputs[i] = hosts[i].get();
    }
  } catch (const qz::HostError& error) {
    if (error.identifier() != "qz:outOfMemory") throw std::runtime_error(error.text());
    PyErr_SetString(PyExc_MemoryError, error.text().c_str());
    throw py::error_already_set();
  }

  const ModulePath modulePath = modulePathSetting();
  qz::CallResult outcome;
  LoadFailure failure;
  {
    py::gil_scoped_release released;
    failure.run([&] { outcome = registry().call(module, modulePath, inputs, 1); });
  }
  failure.raiseIfAny();

  py::object result = py::none();
  if (outcome.ok && outcome.result) {
    result = fromHost(std::move(outcome.result), &imageShape, transposed);
  }
  if (outcome.ok && outcome.warnings.empty()) return result;
  return py::make_tuple(outcome.ok, outcome.identifier, outcome.message, outcome.warnings, result);
}

// The file of a module given by function name or path, found as qzrun finds
// it and loaded; FileNotFoundError when there is none, ImportError when it
// does not load.
std::string locate(const std::string& module) {
  const ModulePath modulePath = modulePathSetting();
  std::string file;
  LoadFailure failure;
  {
    py::gil_scoped_release released;
    failure.run([&] { file = registry().locate(module, modulePath); });
  }
  failure.raiseIfAny();
  return file;
}

std::vector<std::string> searchPath() { return searchPathOf(modulePathSetting()); }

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
  entry["channel_axis"] = fotrel::takesChannelAxis(*info);
  py::list parameters;
  for (const fotrel::ArgumentInfo& argument : info->arguments) {
    parameters.append(fotrel::pythonName(argument));
  }
  entry["parameters"] = parameters;
  entry["docstring"] = fotrel::pythonDocstring(*info);
  return entry;
}

// The names of the modules the build describes, sorted.
std::vector<std::string> catalogNames() {
  std::vector<std::string> names;
  for (const fotrel::ModuleInfo& info : fotrel::moduleCatalog()) names.emplace_back(info.name);
  return names;
}

// The class table's rows that have a NumPy dtype, as (dtype, class name,
// complex) in the table's order.
py::list classes() {
  py::list rows;
  for (const qz::ClassRow& row : qz::classRows()) {
    if (row.dtype != nullptr) rows.append(py::make_tuple(row.dtype, row.name, row.complex));
  }
  return rows;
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
  m.def("call", &callModule, py::arg("module"), py::arg("arguments"), py::arg("nargout"),
        py::arg("pieces") = py::none());
  m.def("call_plain", &callPlain, py::arg("module"), py::arg("image_count"), py::arg("elementwise"),
        py::arg("arguments"), py::arg("most_bytes"));
  m.def("locate", &locate, py::arg("module"));
  m.def("search_path", &searchPath);
  m.def("catalog_entry", &catalogEntry, py::arg("name"));
  m.def("catalog_names", &catalogNames);
  m.def("set_threads", &setThreads, py::arg("count"));
  m.def("thread_count", &threadCount);
  m.def("before_fork", &beforeFork);
  m.def("after_fork_in_parent", &afterForkInParent);
  m.def("after_fork_in_child", &afterForkInChild);
  m.def("classes", &classes);
  m.def("dtype_list", [] { return qz::dtypeList(); });
  m.attr("max_results") = qz::maxResults;
  m.attr("max_threads") = qz::maxThreads;
  // For the tests: host arrays alive, and the host's allocation-failure hook.
  m.def("live_arrays", &qz::liveArrayCount);
  m.def("fail_allocation_after", &qz::failAllocationAfter, py::arg("count"));
  m.def("allocation_failure_pending", &qz::allocationFailurePending);
}
