// NumPy .npy files: reading into host arrays, writing host arrays.
#ifndef QZRUN_NPY_H
#define QZRUN_NPY_H

#include <string>
#include <string_view>

#include "qzembed/embedding.h"

namespace qzrun {

// The array stored in a .npy file of either element order and any byte
// order; throws FileError for a malformed or truncated
// file, a dtype that has no host class, and anything but a regular file
// (whose length bounds what the header may claim). The data go straight
// into the array, or a piece at a time where they must be reordered.
qz::ArrayPtr readNpy(const std::string& path);
// The same for the bytes of a file; name stands for the file in messages.
qz::ArrayPtr parseNpy(std::string_view bytes, const std::string& name);

// Whether path is a whole .npy file: its header reads, and its size is what
// the header says. What map --skip-existing counts as an output there.
bool wholeNpy(const std::string& path);

// The bytes of a .npy file holding the array, in Fortran order, so the data
// are the host's column-major data as they stand.
std::string formatNpy(const qzArray* array);
// NumPy's name of the array's dtype ("uint16", "complex128"), or nullptr
// for a class no .npy file holds and for char.
const char* numpyTypeName(const qzArray* array);

// Writes those bytes to path, little-endian; throws FileError
// when they cannot all be written. It writes path in place: results go
// through writeWhole, which gives it a temporary file.
void writeNpy(const std::string& path, const qzArray* array);

}  // namespace qzrun

#endif  // QZRUN_NPY_H
