// Dispatch of input arguments and results on the file extension. A new file
// kind adds one branch to each function here and a module of its own.
#include "arguments.h"

#include "files.h"
#include "image.h"
#include "literal.h"
#include "npy.h"
#include "usage_error.h"

namespace qzrun {
namespace {

bool isImage(const std::string& extension) {
  return extension == ".png" || extension == ".tif" || extension == ".tiff";
}

}  // namespace

qz::ArrayPtr loadArgument(const std::string& argument) {
  // A TIFF page selector (scan.tif[2]) is not part of the extension.
  const std::string extension = extensionOf(imageSourceOf(argument).path);
  if (extension == ".npy") return readNpy(argument);
  if (isImage(extension)) return readImage(argument);
  return parseLiteral(argument);
}

void checkOutputPath(const std::string& path) {
  const std::string extension = extensionOf(path);
  if (extension == ".npy") return;
  if (isImage(extension)) {
    if (!imagesSupported()) usageError("'" + path + "': images are not supported in this build");
    return;
  }
  usageError("cannot tell the format of '" + path +
             "' from its name: use .npy, .png, .tif or .tiff");
}

void writeResult(const std::string& path, const qzArray* array) {
  const std::string extension = extensionOf(path);
  if (extension == ".npy") {
    writeNpy(path, array);
  } else if (isImage(extension)) {
    writeImage(path, array);
  } else {
    checkOutputPath(path);
  }
}

}  // namespace qzrun
