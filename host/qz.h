// Host array services (libqz) as modules see them: the array handle, class
// codes, inspection and creation. A module picks its size width when it is
// built: 64-bit unsigned sizes by default, 32-bit signed sizes when it defines
// QZ_SIZES_32. Each width reaches its own exported symbols, so one runtime
// serves modules of both widths.
#ifndef QZ_HOST_QZ_H
#define QZ_HOST_QZ_H

#include <cstddef>
#include <cstdint>

#ifndef QZ_API
#define QZ_API __attribute__((visibility("default")))
#endif

// The host's class codes. Only the numbers are part of the interface.
enum qzClassID : std::int32_t {
  qzUNKNOWN_CLASS = 0,
  qzCELL_CLASS = 1,
  qzSTRUCT_CLASS = 2,
  qzLOGICAL_CLASS = 3,
  qzCHAR_CLASS = 4,
  qzVOID_CLASS = 5,
  qzDOUBLE_CLASS = 6,
  qzSINGLE_CLASS = 7,
  qzINT8_CLASS = 8,
  qzUINT8_CLASS = 9,
  qzINT16_CLASS = 10,
  qzUINT16_CLASS = 11,
  qzINT32_CLASS = 12,
  qzUINT32_CLASS = 13,
  qzINT64_CLASS = 14,
  qzUINT64_CLASS = 15,
};

enum qzComplexity : std::int32_t { qzREAL = 0, qzCOMPLEX = 1 };

// Sizes in each width: element counts and dimensions.
using qzSize64 = std::uint64_t;
using qzSize32 = std::int32_t;

#ifdef QZ_SIZES_32
using qzSize = qzSize32;
#else
using qzSize = qzSize64;
#endif

// An n-dimensional array owned by the host. Modules only ever hold pointers
// to arrays the host made; the accessors answer exactly as the qzGet...
// functions of the 64-bit width do.
class QZ_API qzArray {
 public:
  qzArray(const qzArray&) = delete;
  qzArray& operator=(const qzArray&) = delete;

  qzSize64 get_number_of_dimensions() const;
  const qzSize64* get_dimensions() const;
  qzSize64 get_number_of_elements() const;
  qzClassID get_class_id() const;
  bool is_complex() const;
  void* get_data() const;

 protected:
  qzArray() = default;
  ~qzArray() = default;
};

extern "C" {

// Width-independent services.
QZ_API qzClassID qzGetClassID(const qzArray* array);
QZ_API const char* qzGetClassName(const qzArray* array);
QZ_API bool qzIsComplex(const qzArray* array);
QZ_API bool qzIsDouble(const qzArray* array);
QZ_API bool qzIsUint16(const qzArray* array);
QZ_API void* qzGetData(const qzArray* array);
QZ_API void* qzGetImagData(const qzArray* array);
// First real element converted to double; 0.0 for an array with no elements.
QZ_API double qzGetScalar(const qzArray* array);
// Bytes per element of the array's class.
QZ_API std::size_t qzGetElementSize(const qzArray* array);
// Frees an array the caller owns. Modules never need it: the host frees
// every array a call created but did not return.
QZ_API void qzDestroyArray(qzArray* array);

// 64-bit width.
QZ_API qzSize64 qzGetNumberOfDimensions_w64(const qzArray* array);
QZ_API const qzSize64* qzGetDimensions_w64(const qzArray* array);
QZ_API qzSize64 qzGetNumberOfElements_w64(const qzArray* array);
QZ_API qzSize64 qzGetM_w64(const qzArray* array);
QZ_API qzSize64 qzGetN_w64(const qzArray* array);
QZ_API qzArray* qzCreateNumericArray_w64(qzSize64 ndim, const qzSize64* dims, qzClassID classID,
                                         qzComplexity complexity);
QZ_API qzArray* qzCreateUninitNumericArray_w64(qzSize64 ndim, const qzSize64* dims,
                                               qzClassID classID, qzComplexity complexity);

// 32-bit signed width. Asking about an array whose element count or any
// dimension lies beyond the 32-bit signed range raises a host error.
QZ_API qzSize32 qzGetNumberOfDimensions_w32(const qzArray* array);
QZ_API const qzSize32* qzGetDimensions_w32(const qzArray* array);
QZ_API qzSize32 qzGetNumberOfElements_w32(const qzArray* array);
QZ_API qzSize32 qzGetM_w32(const qzArray* array);
QZ_API qzSize32 qzGetN_w32(const qzArray* array);
QZ_API qzArray* qzCreateNumericArray_w32(qzSize32 ndim, const qzSize32* dims, qzClassID classID,
                                         qzComplexity complexity);
QZ_API qzArray* qzCreateUninitNumericArray_w32(qzSize32 ndim, const qzSize32* dims,
                                               qzClassID classID, qzComplexity complexity);

}  // extern "C"

// The plain names reach the width the module was built for.
#ifdef QZ_SIZES_32
#define qzGetNumberOfDimensions qzGetNumberOfDimensions_w32
#define qzGetDimensions qzGetDimensions_w32
#define qzGetNumberOfElements qzGetNumberOfElements_w32
#define qzGetM qzGetM_w32
#define qzGetN qzGetN_w32
#define qzCreateNumericArray qzCreateNumericArray_w32
#define qzCreateUninitNumericArray qzCreateUninitNumericArray_w32
#else
#define qzGetNumberOfDimensions qzGetNumberOfDimensions_w64
#define qzGetDimensions qzGetDimensions_w64
#define qzGetNumberOfElements qzGetNumberOfElements_w64
#define qzGetM qzGetM_w64
#define qzGetN qzGetN_w64
#define qzCreateNumericArray qzCreateNumericArray_w64
#define qzCreateUninitNumericArray qzCreateUninitNumericArray_w64
#endif

#endif  // QZ_HOST_QZ_H
