// The class table and what is made from it: class names, NumPy's codes and
// dtypes, the dimension rule, complex parts.
#include "qzembed/classes.h"

namespace qz {

namespace {

// One constant table describes the classes, and the lookups by code, NumPy code, dtype and name
// all read it. Real rows come first, each at the index of its class code, and the complex rows
// follow. The element size counts one host part while the NumPy size counts a whole item, so
// complex double has 8 and 16; a null string means there is no counterpart. The functions after
// the lookups turn array shapes into host dimensions and convert between interleaved complex pairs
// and separate parts.
constexpr ClassRow table[] = {
    {qzUNKNOWN_CLASS, false, "unknown", 0, nullptr, 0, nullptr},
    {qzCELL_CLASS, false, "cell", 0, nullptr, 0, nullptr},
    {qzSTRUCT_CLASS, false, "struct", 0, nullptr, 0, nullptr},
    {qzLOGICAL_CLASS, false, "logical", 1, "b1", 1, "bool"},
    {qzCHAR_CLASS, false, "char", 2, "U1", 4, nullptr},
    {qzVOID_CLASS, false, "void", 0, nullptr, 0, nullptr},
    {qzDOUBLE_CLASS, false, "double", 8, "f8", 8, "float64"},
    {qzSINGLE_CLASS, false, "single", 4, "f4", 4, "float32"},
    {qzINT8_CLASS, false, "int8", 1, "i1", 1, "int8"},
    {qzUINT8_CLASS, false, "uint8", 1, "u1", 1, "uint8"},
    {qzINT16_CLASS, false, "int16", 2, "i2", 2, "int16"},
    {qzUINT16_CLASS, false, "uint16", 2, "u2", 2, "uint16"},
    {qzINT32_CLASS, false, "int32", 4, "i4", 4, "int32"},
    {qzUINT32_CLASS, false, "uint32", 4, "u4", 4, "uint32"},
    {qzINT64_CLASS, false, "int64", 8, "i8", 8, "int64"},
    {qzUINT64_CLASS, false, "uint64", 8, "u8", 8, "uint64"},
    {qzDOUBLE_CLASS, true, "double", 8, "c16", 16, "complex128"},
    {qzSINGLE_CLASS, true, "single", 4, "c8", 8, "complex64"},
};
// Also the index of the first complex row, where the complex lookup starts. It relies on
// qzUINT64_CLASS being the highest class code in the table.
constexpr std::size_t realRows = qzUINT64_CLASS + 1;

// The real rows stand at their class codes, so a lookup by class (at every
// array made) is an index.
constexpr bool realRowsInCodeOrder() {
  for (std::size_t i = 0; i < realRows; ++i) {
    if (table[i].classID != static_cast<qzClassID>(i) || table[i].complex) return false;
  }
  return true;
}
static_assert(realRowsInCodeOrder(), "the real rows are in the order of the class codes");

}  // namespace

ClassRows classRows() { return {table, sizeof table / sizeof table[0]}; }

const ClassRow* classRowOf(qzClassID classID, bool complex) {
  if (!complex) {
    // The cast turns a negative code into a huge index, so one comparison refuses codes on both
    // sides of the range.
    return static_cast<std::size_t>(classID) < realRows ? &table[classID] : nullptr;
  }
  for (std::size_t i = realRows; i < classRows().size(); ++i) {
    if (table[i].classID == classID) return &table[i];
  }
  return nullptr;
}

// The code must match whole and without a byte-order mark: "f8" is found, "<f8" is not. An empty
// string matches nothing, and the test for it must precede the read of descr[0].
const ClassRow* classRowOfDescr(std::string_view descr) {
  for (const ClassRow& row : classRows()) {
    // The kind first: most rows differ there, and the whole code is short.
    if (row.descr != nullptr && !descr.empty() && descr[0] == row.descr[0] && descr == row.descr) {
      return &row;
    }
  }
  return nullptr;
}

const ClassRow* classRowOfDtype(std::string_view dtype) {
  for (const ClassRow& row : classRows()) {
    if (row.dtype != nullptr && dtype == row.dtype) return &row;
  }
  return nullptr;
}

// Joins the names with commas and puts last before the final one: with "or" the text ends in
// "uint64, complex128 or complex64".
std::string dtypeList(const char* last) {
  std::vector<const char*> names;
  for (const ClassRow& row : classRows()) {
    if (row.dtype != nullptr) names.push_back(row.dtype);
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? std::string(" ") + last + " " : std::string(", ");
    text += names[i];
  }
  return text;
}

const char* className(qzClassID classID) {
  const ClassRow* row = classRowOf(classID);
  return row == nullptr ? "unknown" : row->name;
}

// Complex rows repeat the names of the real ones and are skipped. Classes without elements are
// skipped too, so "cell" gives qzUNKNOWN_CLASS just as a misspelt name does.
qzClassID classFromName(const std::string& name) {
  for (const ClassRow& row : classRows()) {
    if (!row.complex && row.elementSize != 0 && name == row.name) return row.classID;
  }
  return qzUNKNOWN_CLASS;
}

std::size_t elementSize(qzClassID classID) {
  const ClassRow* row = classRowOf(classID);
  return row == nullptr ? 0 : row->elementSize;
}

// {} becomes {1, 1}, {5} becomes the row {1, 5} and {4, 3, 1} becomes {4, 3}. This differs from
// create, which makes a column of {5}, so apply this rule first where a row is wanted.
std::vector<qzSize64> hostDims(std::vector<qzSize64> shape) {
  if (shape.empty()) return {1, 1};
  if (shape.size() == 1) shape.insert(shape.begin(), 1);
  while (shape.size() > 2 && shape.back() == 1) shape.pop_back();
  return shape;
}

namespace {

// Plain loops over restricted pointers, so that the compiler vectorises
// them (this file is built with the dynamic cost model for that).
template <typename T>
void split(const void* pairsIn, std::size_t count, void* realOut, void* imagOut) {
  // The restrict promise binds the caller: neither output may overlap the pairs or the other
  // output. count is in complex elements, so pairs holds 2 * count values.
  const T* __restrict pairs = static_cast<const T*>(pairsIn);
  T* __restrict real = static_cast<T*>(realOut);
  T* __restrict imag = static_cast<T*>(imagOut);
  for (std::size_t i = 0; i < count; ++i) {
    real[i] = pairs[2 * i];
    imag[i] = pairs[2 * i + 1];
  }
}

template <typename T>
void join(const void* realIn, const void* imagIn, std::size_t count, void* pairsOut) {
  const T* __restrict real = static_cast<const T*>(realIn);
  const T* __restrict imag = static_cast<const T*>(imagIn);
  T* __restrict pairs = static_cast<T*>(pairsOut);
  for (std::size_t i = 0; i < count; ++i) {
    pairs[2 * i] = real[i];
    pairs[2 * i + 1] = imag[i];
  }
}

}  // namespace

// Any class other than double and single leaves both outputs untouched. A further complex row in
// the table would need a branch here and in joinComplex.
void splitComplex(qzClassID classID, const void* pairs, std::size_t count, void* real, void* imag) {
  if (classID == qzDOUBLE_CLASS) split<double>(pairs, count, real, imag);
  if (classID == qzSINGLE_CLASS) split<float>(pairs, count, real, imag);
}

void joinComplex(qzClassID classID, const void* real, const void* imag, std::size_t count,
                 void* pairs) {
  if (classID == qzDOUBLE_CLASS) join<double>(real, imag, count, pairs);
  if (classID == qzSINGLE_CLASS) join<float>(real, imag, count, pairs);
}

}  // namespace qz
