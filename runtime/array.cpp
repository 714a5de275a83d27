// libqz: host arrays. Creation, inspection in both size widths, ownership
// by the call in progress, and the host error that both libraries raise.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "internal.h"
#include "memory.h"
#include "qzembed/classes.h"
#include "qzembed/embedding.h"

namespace qz {

// Creates, reads and frees the host's numeric arrays. Creation in either size width ends in
// create, which checks the request, normalises the shape, allocates the parts and lists the array
// in the calling thread's frame if there is one. Destruction goes through detail::destroy, which
// takes the array off that list before its memory is freed. The C readers pass through checked, or
// checked32 for the 32-bit width, and so raise HostError for an array they cannot describe. A live
// count, a poison switch and the 32-bit limit are shared by all threads.
HostError::HostError(std::string identifier, std::string text)
    : identifier_(std::move(identifier)), text_(std::move(text)) {}

const char* HostError::what() const noexcept { return text_.c_str(); }

namespace detail {

// Each thread has its own slot, returned by reference so that the caller can set it as well as
// read it. Null means no call is in progress, and create and destroy then skip the list.
CallFrame*& currentFrame() {
  static thread_local CallFrame* frame = nullptr;
  return frame;
}

// The hook runs before the throw, so raising an error can itself meet a simulated allocation
// failure. Within create's try block a std::bad_alloc from here ends as the out-of-memory error.
void raise(std::string identifier, std::string text) {
  allocationPoint();
  throw HostError(std::move(identifier), std::move(text));
}

// Has no allocationPoint, unlike raise, so reporting a failed allocation is not made to fail by
// the hook in turn.
void raiseOutOfMemory() { throw HostError("qz:outOfMemory", "Out of memory."); }

}  // namespace detail

namespace {

using detail::ArrayImpl;

// A plain bool read by create without synchronisation: switch it only while no other thread is
// creating arrays.
bool poisonUninitialised = false;

std::atomic<std::size_t> liveArrays{0};

// Frees the parts and the record of an array that is not counted live (yet).
void discard(ArrayImpl* array) noexcept {
  // Borrowed parts belong to the caller of wrapArray, so only the record goes. Owned parts are
  // returned with the capacity that allocatePart reported for them.
  if (!array->borrowed) {
    detail::releasePart({array->real, array->realCapacity});
    detail::releasePart({array->imag, array->imagCapacity});
  }
  delete array;
}

// The deleter for an array still under construction. It calls discard and not freeArray, because
// the live count has not been raised yet and must not be lowered.
struct Discard {
  void operator()(ArrayImpl* array) const noexcept { discard(array); }
};

void freeArray(ArrayImpl* array) noexcept {
  // Relaxed order is enough: the number is only a count, and no other data is published through
  // it.
  liveArrays.fetch_sub(1, std::memory_order_relaxed);
  discard(array);
}

// The widest size a module built for 32-bit sizes addresses. QZ_TEST_32BIT_LIMIT
// lowers it (never raises it), read once, so that tests meet the limit, and
// the splitting of calls around it, with arrays of a few kilobytes.
qzSize64 limit32FromEnvironment() {
  const auto widest = static_cast<qzSize64>(std::numeric_limits<qzSize32>::max());
  const char* setting = std::getenv("QZ_TEST_32BIT_LIMIT");
  if (setting == nullptr || *setting == '\0') return widest;
  char* end = nullptr;
  const long long value = std::strtoll(setting, &end, 10);
  // Text left after the number, or a value below 1, means the setting is ignored: "4096" gives
  // 4096, while "4k" stops at the k and gives the widest size. A number too large for strtoll
  // saturates and is cut by the min below.
  if (*end != '\0' || value < 1) return widest;
  return std::min(widest, static_cast<qzSize64>(value));
}
const qzSize64 max32 = limit32FromEnvironment();

// A new array; with `borrowed` set, over the caller's parts instead of new
// ones (wrapArray).
struct Borrowed {
  void* real = nullptr;
  void* imag = nullptr;
};

// Returns an array the caller must pass on or destroy. The arguments are checked before anything
// is allocated, and dims is copied, so the caller's list need only live until the return.
ArrayImpl* create(qzSize64 ndim, const qzSize64* dims, qzClassID classID, qzComplexity complexity,
                  bool zero, const Borrowed* borrowed = nullptr) {
  const ClassRow* info = classRowOf(classID);
  // Classes such as cell and struct have a row but no element size. Refusing them here also keeps
  // the division by elementSize below defined.
  if (info == nullptr || info->elementSize == 0) {
    detail::raise("qz:createArray:badClass",
                  "Cannot create a numeric array of class code " + std::to_string(classID) + ".");
  }
  if (complexity != qzREAL && complexity != qzCOMPLEX) {
    detail::raise("qz:createArray:badComplexity", "The complexity flag must be 0 or 1.");
  }
  // A null list is accepted with ndim 0, where nothing is read from it.
  if (ndim > 0 && dims == nullptr) {
    detail::raise("qz:createArray:nullDims", "The dimension list is null.");
  }

  // Every allocation below that fails, for want of memory or by the test
  // hook, ends here as the host's out-of-memory error, with nothing held:
  // a module never sees a null array.
  std::unique_ptr<ArrayImpl, Discard> array;
  try {
    detail::allocationPoint();
    std::vector<qzSize64> shape(dims, dims + ndim);
    while (shape.size() > 2 && shape.back() == 1) shape.pop_back();
    // With the trailing ones gone, an empty list becomes 0x0 and {5} becomes {5, 1}, a column; {4,
    // 3, 1} has already become {4, 3}. Every array therefore has at least two dimensions, which
    // qzGetM and columnsOf rely on when they read dims[0].
    if (shape.empty()) shape = {0, 0};
    if (shape.size() == 1) shape.push_back(1);

    qzSize64 count = 1;
    bool overflow = false;
    for (qzSize64 d : shape) {
      if (d != 0 && count > std::numeric_limits<qzSize64>::max() / d) overflow = true;
      count *= d;
    }
    // A zero dimension makes the array empty whatever the others say.
    if (count == 0) overflow = false;
    // The limit is in bytes for one part, so that offsets within it fit a ptrdiff_t. Dividing the
    // limit by the element size avoids a product that could itself overflow.
    const qzSize64 limit = static_cast<qzSize64>(std::numeric_limits<std::ptrdiff_t>::max());
    if (overflow || (count != 0 && count > limit / info->elementSize)) {
      detail::raise("qz:createArray:tooLarge", "The requested array is larger than memory allows.");
    }
    const std::size_t bytes = static_cast<std::size_t>(count * info->elementSize);

    // From here the record owns whatever is attached to it, so a throw from any later step
    // releases the parts allocated so far.
    array.reset(new ArrayImpl);
    array->classID = classID;
    array->dims = std::move(shape);
    array->numElements = count;
    array->elementSize = info->elementSize;
    array->bytes = bytes;
    // The element count alone does not settle it: {0, 3000000000} has no elements, yet its second
    // dimension is beyond a signed 32-bit size.
    array->fits32 = count <= max32 && std::all_of(array->dims.begin(), array->dims.end(),
                                                  [](qzSize64 d) { return d <= max32; });
    if (array->fits32) {
      // Stays empty for an array that does not fit, so dims32 may only be read after checked32.
      array->dims32.assign(array->dims.begin(), array->dims.end());
    }

    if (borrowed != nullptr) {
      if (borrowed->real == nullptr || (complexity == qzCOMPLEX) != (borrowed->imag != nullptr)) {
        detail::raise("qz:createArray:nullData", "The data of a wrapped array is missing.");
      }
      // Makes discard leave the caller's memory alone, also when listing the array in the frame
      // fails below.
      array->borrowed = true;
      array->real = borrowed->real;
      array->imag = borrowed->imag;
    } else {
      const detail::Part real = detail::allocatePart(bytes, zero);
      array->real = real.data;
      array->realCapacity = real.capacity;
    }
    if (complexity == qzCOMPLEX && borrowed == nullptr) {
      const detail::Part imag = detail::allocatePart(bytes, zero);
      array->imag = imag.data;
      array->imagCapacity = imag.capacity;
    }
    // The last step that can fail. If push_back throws, the array is not in the list, so freeing
    // it leaves no dangling entry in the frame.
    if (detail::CallFrame* frame = detail::currentFrame()) {
      detail::allocationPoint();
      frame->created.push_back(array.get());
    }
  } catch (const std::bad_alloc&) {
    // Freed before raising, so the memory is back before the error's strings are built.
    array.reset();
    detail::raiseOutOfMemory();
  }
  // Wrapped arrays also arrive with zero false, so the borrowed test is what keeps the caller's
  // data from being overwritten.
  if (!zero && borrowed == nullptr && poisonUninitialised && array->bytes > 0) {
    std::memset(array->real, 0xA5, array->bytes);
    if (array->imag != nullptr) std::memset(array->imag, 0xA5, array->bytes);
  }
  // Counted only now that nothing can fail; from here on the array must be freed through
  // freeArray, which lowers the count again.
  liveArrays.fetch_add(1, std::memory_order_relaxed);
  return array.release();
}

const ArrayImpl* checked(const qzArray* array) {
  if (array == nullptr) detail::raise("qz:nullArray", "A null array was passed to the host.");
  return detail::impl(array);
}

// The 32-bit signed width cannot describe every array: asking about one that
// lies beyond it is an error, never a wrapped number.
const ArrayImpl* checked32(const qzArray* array) {
  const ArrayImpl* a = checked(array);
  if (!a->fits32) {
    detail::raise("qz:sizeExceeds32Bit",
                  "The array has more elements, or a larger dimension, than a module built for "
                  "32-bit sizes can address.");
  }
  return a;
}

// create has no test for negative sizes, so they are refused here, before the conversion to the
// wide type.
std::vector<qzSize64> widen(qzSize32 ndim, const qzSize32* dims) {
  if (ndim < 0) detail::raise("qz:createArray:badDims", "The dimension count is negative.");
  if (ndim > 0 && dims == nullptr) {
    detail::raise("qz:createArray:nullDims", "The dimension list is null.");
  }
  for (qzSize32 i = 0; i < ndim; ++i) {
    if (dims[i] < 0) detail::raise("qz:createArray:badDims", "A dimension is negative.");
  }
  try {
    detail::allocationPoint();
    return std::vector<qzSize64>(dims, dims + ndim);
  } catch (const std::bad_alloc&) {
    detail::raiseOutOfMemory();
  }
}

// The product of all dimensions but the first: {4, 3, 2} gives 24 / 4 = 6. With no rows the
// element count says nothing about the columns, so {0, 3, 2} takes the multiplied 3 * 2 = 6.
qzSize64 columnsOf(const ArrayImpl* a) {
  qzSize64 n = 1;
  for (std::size_t i = 1; i < a->dims.size(); ++i) n *= a->dims[i];
  return a->dims[0] == 0 ? n : a->numElements / a->dims[0];
}

}  // namespace

// Null is ignored. Only the calling thread's frame is searched, and an array that is not listed
// there is simply freed.
void detail::destroy(ArrayImpl* array) {
  if (array == nullptr) return;
  if (CallFrame* frame = currentFrame()) {
    auto& list = frame->created;
    list.erase(std::remove(list.begin(), list.end(), array), list.end());
  }
  freeArray(array);
}

void ArrayDeleter::operator()(qzArray* array) const { qzDestroyArray(array); }

// The pointer owns the array even while a frame lists it; its deleter goes through qzDestroyArray,
// which removes the entry.
ArrayPtr makeArray(qzClassID classID, const std::vector<qzSize64>& dims, qzComplexity complexity) {
  return ArrayPtr(create(dims.size(), dims.data(), classID, complexity, true));
}

// The presence of imag decides the complexity. The memory stays the caller's and must outlive the
// array, and real may not be null even for an empty shape.
ArrayPtr wrapArray(qzClassID classID, const std::vector<qzSize64>& dims, void* real, void* imag) {
  const Borrowed parts{real, imag};
  return ArrayPtr(create(dims.size(), dims.data(), classID, imag != nullptr ? qzCOMPLEX : qzREAL,
                         false, &parts));
}

std::vector<qzSize64> dimsOf(const qzArray* array) { return checked(array)->dims; }

void setPoisonUninitialised(bool on) { poisonUninitialised = on; }

std::size_t liveArrayCount() { return liveArrays.load(std::memory_order_relaxed); }

qzSize64 sizeLimit32() { return max32; }

}  // namespace qz

using qz::checked;
using qz::checked32;
using qz::columnsOf;
using qz::create;
using qz::max32;
using qz::widen;
using qz::detail::impl;

// Accessors on the array type, for modules built for 64-bit sizes.
qzSize64 qzArray::get_number_of_dimensions() const { return impl(this)->dims.size(); }
// Points into the array's own record, so it is valid only until the array is destroyed. These
// members do not check for a null array as the C functions do.
const qzSize64* qzArray::get_dimensions() const { return impl(this)->dims.data(); }
qzSize64 qzArray::get_number_of_elements() const { return impl(this)->numElements; }
qzClassID qzArray::get_class_id() const { return impl(this)->classID; }
bool qzArray::is_complex() const { return impl(this)->imag != nullptr; }
void* qzArray::get_data() const { return impl(this)->real; }

extern "C" {

qzClassID qzGetClassID(const qzArray* array) { return checked(array)->classID; }
const char* qzGetClassName(const qzArray* array) { return qz::className(checked(array)->classID); }
bool qzIsComplex(const qzArray* array) { return checked(array)->imag != nullptr; }
bool qzIsDouble(const qzArray* array) { return qzGetClassID(array) == qzDOUBLE_CLASS; }
bool qzIsUint16(const qzArray* array) { return qzGetClassID(array) == qzUINT16_CLASS; }
void* qzGetData(const qzArray* array) { return checked(array)->real; }
void* qzGetImagData(const qzArray* array) { return checked(array)->imag; }
// The size in one part: 8 for a complex double, whose imaginary values lie in a part of their own.
std::size_t qzGetElementSize(const qzArray* array) { return checked(array)->elementSize; }

// Reads the first element of the real part and ignores any imaginary one; an empty array gives
// 0.0.
double qzGetScalar(const qzArray* array) {
  const qz::detail::ArrayImpl* a = checked(array);
  if (a->numElements == 0) return 0.0;
  const void* p = a->real;
  switch (a->classID) {
    case qzDOUBLE_CLASS: return *static_cast<const double*>(p);
    case qzSINGLE_CLASS: return *static_cast<const float*>(p);
    case qzLOGICAL_CLASS:
    case qzUINT8_CLASS: return *static_cast<const std::uint8_t*>(p);
    case qzINT8_CLASS: return *static_cast<const std::int8_t*>(p);
    case qzCHAR_CLASS:
    case qzUINT16_CLASS: return *static_cast<const std::uint16_t*>(p);
    case qzINT16_CLASS: return *static_cast<const std::int16_t*>(p);
    case qzINT32_CLASS: return *static_cast<const std::int32_t*>(p);
    case qzUINT32_CLASS: return *static_cast<const std::uint32_t*>(p);
    // A double holds integers exactly only up to 2^53, so 9007199254740993 comes back as
    // 9007199254740992.
    case qzINT64_CLASS: return static_cast<double>(*static_cast<const std::int64_t*>(p));
    case qzUINT64_CLASS: return static_cast<double>(*static_cast<const std::uint64_t*>(p));
    default: return 0.0;
  }
}

void qzDestroyArray(qzArray* array) { qz::detail::destroy(impl(array)); }

qzSize64 qzGetNumberOfDimensions_w64(const qzArray* array) { return checked(array)->dims.size(); }
const qzSize64* qzGetDimensions_w64(const qzArray* array) { return checked(array)->dims.data(); }
qzSize64 qzGetNumberOfElements_w64(const qzArray* array) { return checked(array)->numElements; }
qzSize64 qzGetM_w64(const qzArray* array) { return checked(array)->dims[0]; }
qzSize64 qzGetN_w64(const qzArray* array) { return columnsOf(checked(array)); }

qzArray* qzCreateNumericArray_w64(qzSize64 ndim, const qzSize64* dims, qzClassID classID,
                                  qzComplexity complexity) {
  return create(ndim, dims, classID, complexity, true);
}
qzArray* qzCreateUninitNumericArray_w64(qzSize64 ndim, const qzSize64* dims, qzClassID classID,
                                        qzComplexity complexity) {
  return create(ndim, dims, classID, complexity, false);
}

qzSize32 qzGetNumberOfDimensions_w32(const qzArray* array) {
  return static_cast<qzSize32>(checked32(array)->dims32.size());
}
const qzSize32* qzGetDimensions_w32(const qzArray* array) {
  return checked32(array)->dims32.data();
}
qzSize32 qzGetNumberOfElements_w32(const qzArray* array) {
  return static_cast<qzSize32>(checked32(array)->numElements);
}
qzSize32 qzGetM_w32(const qzArray* array) { return checked32(array)->dims32[0]; }
qzSize32 qzGetN_w32(const qzArray* array) {
  const qzSize64 columns = columnsOf(checked32(array));
  // checked32 does not cover this product: {0, 60000, 60000} has no elements and small dimensions,
  // but 3600000000 columns.
  if (columns > max32) {
    qz::detail::raise("qz:sizeExceeds32Bit",
                      "The array has more columns than a module built for 32-bit sizes can "
                      "address.");
  }
  return static_cast<qzSize32>(columns);
}

qzArray* qzCreateNumericArray_w32(qzSize32 ndim, const qzSize32* dims, qzClassID classID,
                                  qzComplexity complexity) {
  const std::vector<qzSize64> wide = widen(ndim, dims);
  return create(wide.size(), wide.data(), classID, complexity, true);
}
qzArray* qzCreateUninitNumericArray_w32(qzSize32 ndim, const qzSize32* dims, qzClassID classID,
                                        qzComplexity complexity) {
  const std::vector<qzSize64> wide = widen(ndim, dims);
  return create(wide.size(), wide.data(), classID, complexity, false);
}

}  // extern "C"
