// Helpers shared by the qzrun tests: the elements of an array of any class
// as doubles, compared by the suite's one comparison.
#ifndef QZ_TESTS_QZRUN_VALUES_H
#define QZ_TESTS_QZRUN_VALUES_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "equality.h"
#include "qzembed/embedding.h"
#include "rows.h"

namespace qzruntest {

template <typename T>
std::vector<double> widened(const void* data, qzSize64 count) {
  const T* elements = static_cast<const T*>(data);
  return std::vector<double>(elements, elements + count);
}

// The real (or, with imaginary set, the imaginary) elements in storage order.
inline std::vector<double> valuesOf(const qzArray* array, bool imaginary = false) {
  const void* data = imaginary ? qzGetImagData(array) : qzGetData(array);
  const qzSize64 count = qzGetNumberOfElements_w64(array);
  if (data == nullptr) return {};
  switch (qzGetClassID(array)) {
    case qzLOGICAL_CLASS:
    case qzUINT8_CLASS: return widened<std::uint8_t>(data, count);
    case qzINT8_CLASS: return widened<std::int8_t>(data, count);
    case qzCHAR_CLASS:
    case qzUINT16_CLASS: return widened<std::uint16_t>(data, count);
    case qzINT16_CLASS: return widened<std::int16_t>(data, count);
    case qzUINT32_CLASS: return widened<std::uint32_t>(data, count);
    case qzINT32_CLASS: return widened<std::int32_t>(data, count);
    case qzUINT64_CLASS: return widened<std::uint64_t>(data, count);
    case qzINT64_CLASS: return widened<std::int64_t>(data, count);
    case qzSINGLE_CLASS: return widened<float>(data, count);
    case qzDOUBLE_CLASS: return widened<double>(data, count);
    default: ADD_FAILURE() << "unexpected class"; return {};
  }
}

// The suite's comparison: NaN matches NaN, -0 differs from 0.
using qztest::sameValues;

// A .npy file made by hand: the header dictionary as written, padded as
// numpy pads it, then the data bytes.
inline std::string npyFile(const std::string& dict, const std::string& data, int major = 1) {
  const std::size_t preamble = major == 1 ? 10 : 12;
  std::string header = dict;
  while ((preamble + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::string bytes = "\x93NUMPY";
  bytes += static_cast<char>(major);
  bytes += '\0';
  for (std::size_t i = 0; i < preamble - 8; ++i) {
    bytes += static_cast<char>((header.size() >> (8 * i)) & 0xFF);
  }
  return bytes + header + data;
}

// The suite's row names and row printer.
using qztest::RowName;
using qztest::operator<<;

// The bytes of values of type T, as a little-endian file holds them.
template <typename T>
std::string bytesOf(const std::vector<T>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

}  // namespace qzruntest

#endif  // QZ_TESTS_QZRUN_VALUES_H
