// Input arguments and results by file kind: the extension picks the reader
// or writer (.npy, images), anything else is a literal.
#ifndef QZRUN_ARGUMENTS_H
#define QZRUN_ARGUMENTS_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "qzembed/embedding.h"
#include "write_options.h"

namespace qzrun {

// The array an argument stands for: a file's contents or a literal's value.
// A file may carry a class prefix (uint16:raw.png): its array is converted
// to that class by the host's rules.
// With transposed, an image argument (see readsTransposed) is read as the
// transpose of its picture, W x H (x C), for a module that works element
// by element: the file's row-major rows are then the array's columns as
// they stand, with nothing reordered.
qz::ArrayPtr loadArgument(const std::string& argument, bool transposed = false);
// Whether loadArgument can read the argument transposed: an image file,
// with or without a class or rgb: prefix, in a build that reads images.
bool readsTransposed(const std::string& argument);
// Whether writeResult can write a transposed result to path: an image.
bool writesTransposed(const std::string& path);

// Where the file of a file argument starts: 0 for "raw.png", 7 for
// "uint16:raw.png"; npos when the argument is a literal.
std::size_t filePartOf(const std::string& argument);

// Throws UsageError unless a result can be written to path: its extension
// names a format this build writes, and the file can be created or
// replaced (see outputTarget). Checked before a call, so a call is never
// made whose result cannot be kept.
void checkOutputPath(const std::string& path);
// Throws UsageError when the format of path cannot hold a result of class
// result, which the module (its function name, for the message) returns.
void checkOutputHolds(const std::string& path, const std::string& module, qzClassID result);
// The pixel size of the first argument that names an image (a PNG or a
// TIFF page), when that image states one: what an image output of the call
// keeps. Nothing when no argument is an image.
std::optional<Resolution> firstImageResolution(const std::vector<std::string>& arguments);
// Writes the array to path in the format its extension names, whole or not
// at all: a failure leaves no partial file and a file already at path as it
// was (see writeWhole). With options.transposed (see writesTransposed), the
// array is the picture's transpose, as loadArgument read it.
void writeResult(const std::string& path, const qzArray* array, const WriteOptions& options = {});

}  // namespace qzrun

#endif  // QZRUN_ARGUMENTS_H
