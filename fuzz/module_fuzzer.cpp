// The module boundary: the fuzzer's bytes decoded into a call of one of the
// four modules with 0 to 7 input arguments of every host class, real or
// complex, 0 to 5 dimensions and edge values. Every module stays loaded for
// the whole run, so the lookup tables live from one input to the next as in
// a host session. Oracles: the reference model, for every outcome; for the
// lookup-table modules a second copy, loaded from a copied file and replaced
// by a new copy now and then, whose result must equal the long-lived one's bit for bit,
// since a cached table may never change a result; and pixquot once more
// with the wrapper offering nothing, judged by the kernels' rules alone.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "model.h"
#include "support.h"

#ifndef FUZZ_MODULE_DIR
#error "FUZZ_MODULE_DIR: the folder of the built modules"
#endif

namespace {

// The bytes of one input, read front to back; once they run out, a fixed
// pseudo-random sequence, so that large arrays still hold varied values.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() {
    if (at_ < size_) return data_[at_++];
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::uint8_t>(state_ >> 32);
  }
  void raw(void* to, std::size_t count) {
    auto* bytes = static_cast<std::uint8_t*>(to);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = byte();
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  std::uint64_t state_ = 0x9e3779b97f4a7c15u;
};

constexpr qzClassID classes[] = {qzLOGICAL_CLASS, qzCHAR_CLASS,   qzDOUBLE_CLASS, qzSINGLE_CLASS,
                                 qzINT8_CLASS,    qzUINT8_CLASS,  qzINT16_CLASS,  qzUINT16_CLASS,
                                 qzINT32_CLASS,   qzUINT32_CLASS, qzINT64_CLASS,  qzUINT64_CLASS};
constexpr std::size_t numClasses = sizeof classes / sizeof classes[0];

// Values where rules change: zeros of both signs, ties, class limits, the
// tables' initial key -1, non-finite values, subnormals.
constexpr double edges[] = {0.0,
                            -0.0,
                            1.0,
                            -1.0,
                            2.0,
                            3.0,
                            -2.0,
                            0.5,
                            1.5,
                            2.5,
                            -2.5,
                            127.0,
                            -128.0,
                            255.0,
                            32767.0,
                            -32768.0,
                            65535.0,
                            65534.0,
                            2147483647.0,
                            -2147483648.0,
                            4294967295.0,
                            1000.0,
                            2000.0,
                            0.1,
                            1e6,
                            1e300,
                            5e-324,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
constexpr std::size_t numEdges = sizeof edges / sizeof edges[0];

template <typename T>
T fromEdge(double value) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(value);
  } else {
    if (std::isnan(value)) return T(0);
    const double low = static_cast<double>(std::numeric_limits<T>::min());
    const double high = static_cast<double>(std::numeric_limits<T>::max());
    if (value <= low) return std::numeric_limits<T>::min();
    if (value >= high) return std::numeric_limits<T>::max();
    return static_cast<T>(value);
  }
}

template <typename T>
void fillPart(T* part, qzSize64 count, bool logical, Reader& in) {
  for (qzSize64 i = 0; i < count; ++i) {
    const std::uint8_t choice = in.byte();
    T value;
    if (choice < 160) {
      value = fromEdge<T>(edges[choice % numEdges]);
    } else if (choice < 208) {
      value = fromEdge<T>(static_cast<double>(choice - 184));  // small integers
    } else {
      in.raw(&value, sizeof value);
    }
    if (logical) value = static_cast<T>(value != T(0));
    part[i] = value;
  }
}

template <typename T>
void fillArray(qzArray* array, Reader& in) {
  const qzSize64 count = qzGetNumberOfElements_w64(array);
  const bool logical = qzGetClassID(array) == qzLOGICAL_CLASS;
  fillPart(qz::dataOf<T>(array), count, logical, in);
  if (qzIsComplex(array)) fillPart(qz::imagOf<T>(array), count, false, in);
}

void fill(qzArray* array, Reader& in) {
  switch (qzGetClassID(array)) {
    case qzLOGICAL_CLASS:
    case qzUINT8_CLASS: fillArray<std::uint8_t>(array, in); break;
    case qzCHAR_CLASS:
    case qzUINT16_CLASS: fillArray<std::uint16_t>(array, in); break;
    case qzDOUBLE_CLASS: fillArray<double>(array, in); break;
    case qzSINGLE_CLASS: fillArray<float>(array, in); break;
    case qzINT8_CLASS: fillArray<std::int8_t>(array, in); break;
    case qzINT16_CLASS: fillArray<std::int16_t>(array, in); break;
    case qzINT32_CLASS: fillArray<std::int32_t>(array, in); break;
    case qzUINT32_CLASS: fillArray<std::uint32_t>(array, in); break;
    case qzINT64_CLASS: fillArray<std::int64_t>(array, in); break;
    case qzUINT64_CLASS: fillArray<std::uint64_t>(array, in); break;
    default: fuzz::fail("an array of a class the fuzzer does not make");
  }
}

// Small arrays keep the run fast; sizes past a vector width or two still
// come up, and now and then an array large enough that a module may split
// it over worker threads.
constexpr qzSize64 maxElements = 4096;
constexpr qzSize64 maxLargeElements = qzSize64{1} << 19;

struct Shape {
  qzClassID classID = qzDOUBLE_CLASS;
  bool complex = false;
  std::vector<qzSize64> dims;
};

Shape decodeShape(Reader& in) {
  Shape shape;
  const std::uint8_t kind = in.byte();
  shape.classID = classes[kind % numClasses];
  shape.complex = (kind & 0x80) != 0;
  const std::uint8_t form = in.byte();
  const int numDims = form % 6;
  const bool large = (form & 0x80) != 0 && (form & 0x30) == 0x30;
  const qzSize64 most = large ? maxLargeElements : maxElements;
  qzSize64 count = 1;
  for (int i = 0; i < numDims; ++i) {
    const std::uint8_t d = in.byte();
    qzSize64 extent = d < 192 ? d % 5 : d - 191;   // mostly 0 to 4, now and then up to 64
    if (large && i == 0) extent = 1 + d * 97u;     // up to 24736 rows
    if (i == 2 && (form & 0x40) != 0) extent = 3;  // planes of an image
    if (extent != 0 && count * extent > most) extent = 1;
    count *= extent;
    shape.dims.push_back(extent);
  }
  return shape;
}

qz::ArrayPtr make(const Shape& shape, Reader& in) {
  qz::ArrayPtr array;
  try {
    array = qz::makeArray(shape.classID, shape.dims, shape.complex ? qzCOMPLEX : qzREAL);
  } catch (const qz::HostError&) {
    array = qz::makeArray(shape.classID, shape.dims, qzREAL);
  }
  fill(array.get(), in);
  return array;
}

// Arguments after the first are often of the forms a module accepts, so
// the checks past the first are reached.
qz::ArrayPtr decodeArgument(Reader& in, const Shape& first) {
  switch (in.byte() % 4) {
    case 0: return make(first, in);
    case 1: return make(Shape{qzDOUBLE_CLASS, false, {1, 1}}, in);
    case 2: return make(Shape{qzDOUBLE_CLASS, false, {1, 3}}, in);
    default: return make(decodeShape(in), in);
  }
}

std::string copyModule(const std::string& name, const std::string& as) {
  const std::string from = std::string(FUZZ_MODULE_DIR) + "/" + name + ".so";
  const std::string to = fuzz::scratchFolder() + "/" + as + ".so";
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  return to;
}

// One loaded copy of a module and the model of its tables.
// A module is never unloaded while the fuzzer runs: libFuzzer keeps reading
// the coverage counters of every library it saw loaded, and an unloaded
// module's counters are unmapped. A copy met afresh is therefore a new file,
// loaded beside the ones before it.
struct Loaded {
  std::string path;
  std::unique_ptr<qz::Module> module;
  std::vector<std::unique_ptr<qz::Module>> retired;  // kept loaded, never called
  bool copied = false;  // path is a copy of the fuzzer's own, removed once loaded
  void load() {
    if (module) retired.push_back(std::move(module));
    module = std::make_unique<qz::Module>(path);
    // A loaded library stays mapped without its file, and a run that ends in
    // a finding leaves no copies behind.
    if (copied) std::filesystem::remove(path);
  }
};

// Fresh copies now and then, and few enough that a long run stays well
// within the count of libraries libFuzzer can follow.
constexpr long freshEvery = 1024;
constexpr long mostFreshCopies = 32;

struct Session {
  std::array<Loaded, 4> main;
  std::array<Loaded, 4> fresh;  // lookup-table modules: a copy of the file
  Loaded kernelsOnly;           // pixquot with the wrapper offering nothing
  long inputs = 0;
};

Session& session() {
  static Session* made = [] {
    auto* s = new Session;
    for (int m = 0; m < 4; ++m) {
      const char* name = model::nameOf(static_cast<model::Module>(m));
      s->main[m].path = std::string(FUZZ_MODULE_DIR) + "/" + name + ".so";
      s->main[m].load();
      if (m > 0) {
        s->fresh[m].path = copyModule(name, std::string(name) + "-fresh");
        s->fresh[m].copied = true;
        s->fresh[m].load();
      }
    }
    // The wrapper reads its offer when the module that makes it is loaded.
    s->kernelsOnly.path = copyModule("pixquot", "pixquot-kernels");
    s->kernelsOnly.copied = true;
    setenv("SPRAX_OFFER", "none", 1);
    s->kernelsOnly.load();
    unsetenv("SPRAX_OFFER");
    return s;
  }();
  return *made;
}

// With QZFUZZ_TRACE set, every call is logged to standard error: a finding
// that depends on the tables earlier inputs left is then seen with its past.
void trace(model::Module which, const char* copy, const std::vector<const qzArray*>& inputs,
           const qz::CallResult& outcome) {
  static const bool on = std::getenv("QZFUZZ_TRACE") != nullptr;
  if (!on) return;
  std::string line = std::string(model::nameOf(which)) + " (" + copy + "):";
  for (const qzArray* input : inputs) {
    line += std::string(" ") + qz::className(qzGetClassID(input)) + (qzIsComplex(input) ? "*" : "");
    for (const qzSize64 d : qz::dimsOf(input)) line += "/" + std::to_string(d);
    if (qzGetClassID(input) == qzDOUBLE_CLASS) {
      for (qzSize64 i = 0; i < std::min<qzSize64>(3, qzGetNumberOfElements_w64(input)); ++i) {
        line += (i == 0 ? "=" : ",") + std::to_string(qz::dataOf<double>(input)[i]);
      }
    }
  }
  std::fprintf(stderr, "%s -> %s\n", line.c_str(), outcome.ok ? "ok" : outcome.message.c_str());
}

void judge(model::Module which, Loaded& loaded, const std::vector<const qzArray*>& inputs,
           int numResults, bool accelerated, const char* copy, qz::CallResult& outcome) {
  const model::Expected expected = model::expect(which, inputs, accelerated);
  outcome = loaded.module->call(inputs, numResults);
  trace(which, copy, inputs, outcome);
  const std::string difference = model::compare(expected, outcome);
  if (!difference.empty()) {
    fuzz::fail(std::string(model::nameOf(which)) + " (" + copy + "): " + difference);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Session& s = session();
  // A new copy now and then, so a module met afresh is judged too.
  const long generation = ++s.inputs / freshEvery;
  if (s.inputs % freshEvery == 0 && generation <= mostFreshCopies) {
    for (int m = 1; m < 4; ++m) {
      const char* name = model::nameOf(static_cast<model::Module>(m));
      s.fresh[m].path =
          copyModule(name, std::string(name) + "-fresh-" + std::to_string(generation));
      s.fresh[m].load();
    }
  }

  Reader in(data, size);
  const std::uint8_t head = in.byte();
  const auto which = static_cast<model::Module>(head % 4);
  const int numResults = (head >> 2) % 3;
  const std::uint8_t count = in.byte();
  // Mostly the count the module takes, so its later checks are reached.
  const int exact = which == model::Module::lutcurve ? 6 : 2;
  const int numInputs = (count & 0x80) != 0 ? exact : count % 8;

  fuzz::AllocationBound bound(std::size_t{96} << 20);
  std::vector<qz::ArrayPtr> arrays;
  std::vector<const qzArray*> inputs;
  const Shape first = decodeShape(in);
  for (int i = 0; i < numInputs; ++i) {
    arrays.push_back(i == 0 ? make(first, in) : decodeArgument(in, first));
    inputs.push_back(arrays.back().get());
  }

  const int m = static_cast<int>(which);
  qz::CallResult outcome;
  judge(which, s.main[m], inputs, numResults, true, "loaded once", outcome);
  if (which == model::Module::pixquot) {
    qz::CallResult kernels;
    judge(which, s.kernelsOnly, inputs, numResults, false, "kernels only", kernels);
    return 0;
  }
  qz::CallResult fresh;
  judge(which, s.fresh[m], inputs, numResults, true, "copy", fresh);
  if (outcome.ok && fresh.ok && !fuzz::sameArray(outcome.result.get(), fresh.result.get())) {
    fuzz::fail(std::string(model::nameOf(which)) +
               ": a copy loaded afresh gives another result than the long-lived one");
  }
  return 0;
}
