// The host's classes as every host names and stores them: one table of
// class, NumPy type code and dtype name, and complex or not; the host's rule
// for the dimensions of an array given by a NumPy shape; complex parts split
// from NumPy's interleaved pairs and joined into them. qzrun's .npy files
// and the Python package both read these, so the two cannot drift apart.
#ifndef QZEMBED_CLASSES_H
#define QZEMBED_CLASSES_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host/qz.h"

namespace qz {

struct QZ_API ClassRow {
  qzClassID classID;
  bool complex;
  const char* name;  // as the host prints it: "uint16"; "double" for the complex row too
  // Bytes of one element of each part; 0 for a class the host cannot make.
  std::size_t elementSize;
  // NumPy's type code without the byte order ("u2", "c16"; "U1" for char,
  // one UTF-32 unit an element, as NumPy stores strings of length 1), and
  // the bytes of one such item; nullptr where NumPy has none.
  const char* descr;
  std::size_t itemSize;
  // NumPy's dtype whose memory is the host's ("uint16", "complex128");
  // nullptr where no dtype is (char, whose UTF-16 units NumPy has no
  // string type for).
  const char* dtype;
};

// Class names as the host prints them ("uint16"), and back; the second gives
// qzUNKNOWN_CLASS for a name it does not know.
QZ_API const char* className(qzClassID classID);
QZ_API qzClassID classFromName(const std::string& name);
// Bytes per element, 0 for a class the host cannot make.
QZ_API std::size_t elementSize(qzClassID classID);

// The rows of the table, to walk through: for (const ClassRow& row : classRows()).
struct QZ_API ClassRows {
  const ClassRow* first;
  std::size_t count;
  const ClassRow* begin() const { return first; }
  const ClassRow* end() const { return first + count; }
  const ClassRow* data() const { return first; }
  std::size_t size() const { return count; }
};

// Every row: each class code once as real, in the order of the codes, then
// the complex rows of the classes that have one in NumPy. The rows with a
// dtype are in the order messages list them.
QZ_API ClassRows classRows();

// The row of a class and complexity, or null.
QZ_API const ClassRow* classRowOf(qzClassID classID, bool complex = false);
// The row of a NumPy type code without its byte order ("u2"), or null.
QZ_API const ClassRow* classRowOfDescr(std::string_view descr);
// The row of a NumPy dtype name ("uint16"), or null.
QZ_API const ClassRow* classRowOfDtype(std::string_view dtype);

// The dtypes that have a class, for messages: "bool, float64, ..., complex128
// or complex64" (with `last` between the last two).
QZ_API std::string dtypeList(const char* last = "or");

// The host's dimensions of an array of a NumPy shape: a 0-d array is 1 x 1,
// a 1-D one of n elements a 1 x n row, and trailing 1s past the second
// dimension are dropped, as every host array's are.
QZ_API std::vector<qzSize64> hostDims(std::vector<qzSize64> shape);

// The complex parts of count elements of a double or single class: split
// out of NumPy's pairs (real, imaginary, real, ...) into the host's two
// parts, and joined back. Any other class does nothing.
QZ_API void splitComplex(qzClassID classID, const void* pairs, std::size_t count, void* real,
                         void* imag);
QZ_API void joinComplex(qzClassID classID, const void* real, const void* imag, std::size_t count,
                        void* pairs);

}  // namespace qz

#endif  // QZEMBED_CLASSES_H
