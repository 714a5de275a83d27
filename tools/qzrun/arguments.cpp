// Dispatch of input arguments and results on the file extension. A new file
// kind adds one branch to each function here and a module of its own.
#include "arguments.h"

#include <cstddef>

#include "convert.h"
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

bool isFile(const std::string& argument) {
  const std::string extension = extensionOf(argument);
  return extension == ".npy" || isImage(extension);
}

// A class name before a ':' and a file after it; literals such as
// uint16:[1 2] keep their prefix and are parsed whole.
qzClassID filePrefixClass(const std::string& argument, std::string& file) {
  const std::size_t colon = argument.find(':');
  if (colon == std::string::npos) return qzUNKNOWN_CLASS;
  const qzClassID classID = qz::classFromName(argument.substr(0, colon));
  if (classID == qzUNKNOWN_CLASS || !isFile(argument.substr(colon + 1))) return qzUNKNOWN_CLASS;
  file = argument.substr(colon + 1);
  return classID;
}

}  // namespace

std::size_t filePartOf(const std::string& argument) {
  std::string file;
  if (filePrefixClass(argument, file) != qzUNKNOWN_CLASS) return argument.size() - file.size();
  return isFile(argument) ? 0 : std::string::npos;
}

qz::ArrayPtr loadArgument(const std::string& argument) {
  std::string file;
  const qzClassID target = filePrefixClass(argument, file);
  if (target != qzUNKNOWN_CLASS) {
    qz::ArrayPtr array = loadArgument(file);
    if (qzGetClassID(array.get()) == target) return array;
    return convertArray(array.get(), target, "'" + file + "'");
  }
  const std::string extension = extensionOf(argument);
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
