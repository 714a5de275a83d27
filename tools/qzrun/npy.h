// NumPy .npy files: reading into host arrays, writing host arrays.
#ifndef QZRUN_NPY_H
#define QZRUN_NPY_H

#include <string>
#include <string_view>

#include "qzembed/embedding.h"

namespace qzrun {

// The array stored in a .npy file; throws UsageError, naming the file, for a
// malformed or truncated file and for a dtype that has no host class.
qz::ArrayPtr readNpy(const std::string& path);
// The same for the bytes of a file; name stands for the file in messages.
qz::ArrayPtr parseNpy(std::string_view bytes, const std::string& name);

// The bytes of a .npy file holding the array, in Fortran order, so the data
// are the host's column-major data as they stand.
std::string formatNpy(const qzArray* array);
void writeNpy(const std::string& path, const qzArray* array);

}  // namespace qzrun

#endif  // QZRUN_NPY_H
