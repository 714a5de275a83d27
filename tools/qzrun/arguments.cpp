// Input arguments and results by the table of file formats: a file is read
// or written by its format's row, anything else is a literal. A new file
// kind is one row in that table and a module of its own.
#include "arguments.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "convert.h"
#include "file_error.h"
#include "file_formats.h"
#include "files.h"
#include "literal.h"

namespace qzrun {
namespace {

// The format a result goes to, checked before the call: one that this build
// writes.
const FileFormat& outputFormatOf(const std::string& path) {
  const FileFormat* format = formatOf(path);
  if (format == nullptr) {
    writeError(path, "the name does not tell the format; use " + extensionList());
  }
  if (format->image && !imagesSupported()) {
    writeError(path, "images are not supported in this build");
  }
  return *format;
}

// A class name before a ':' and a file after it; literals such as
// uint16:[1 2] keep their prefix and are parsed whole.
qzClassID filePrefixClass(const std::string& argument, std::string& file) {
  const std::size_t colon = argument.find(':');
  if (colon == std::string::npos) return qzUNKNOWN_CLASS;
  const qzClassID classID = qz::classFromName(argument.substr(0, colon));
  const std::string rest = argument.substr(colon + 1);
  const bool colours = rest.compare(0, 4, "rgb:") == 0 && namesFile(rest.substr(4));
  if (classID == qzUNKNOWN_CLASS || !(namesFile(rest) || colours)) return qzUNKNOWN_CLASS;
  file = argument.substr(colon + 1);
  return classID;
}

// "rgb:" before an image: a palette image's colours instead of its indices.
constexpr std::string_view coloursPrefix = "rgb:";

bool namesColours(const std::string& argument) {
  if (argument.compare(0, coloursPrefix.size(), coloursPrefix) != 0) return false;
  const std::string file = argument.substr(coloursPrefix.size());
  return namesFile(file) && formatOf(imageSourceOf(file).path)->image;
}

}  // namespace

std::size_t filePartOf(const std::string& argument) {
  std::string file;
  if (filePrefixClass(argument, file) != qzUNKNOWN_CLASS) return argument.size() - file.size();
  if (namesColours(argument)) return coloursPrefix.size();
  return namesFile(argument) ? 0 : std::string::npos;
}

qz::ArrayPtr loadArgument(const std::string& argument, bool transposed) {
  if (namesColours(argument)) {
    ImageSource source = imageSourceOf(argument.substr(coloursPrefix.size()));
    source.colours = true;
    source.transposed = transposed;
    return readFile(*formatOf(source.path), source);
  }
  std::string file;
  const qzClassID target = filePrefixClass(argument, file);
  if (target != qzUNKNOWN_CLASS) {
    // Converted element by element, so a transposed image stays one.
    qz::ArrayPtr array = loadArgument(file, transposed);
    if (qzGetClassID(array.get()) == target) return array;
    try {
      return convertArray(array.get(), target);
    } catch (const UsageError& error) {
      fileError(file, error.what());
    }
  }
  if (!namesFile(argument)) return parseLiteral(argument);
  ImageSource source = imageSourceOf(argument);
  source.transposed = transposed;
  return readFile(*formatOf(source.path), source);
}

bool readsTransposed(const std::string& argument) {
  const std::size_t file = filePartOf(argument);
  if (file == std::string::npos) return false;
  try {
    const FileFormat* format = formatOf(imageSourceOf(argument.substr(file)).path);
    return format != nullptr && format->image && imagesSupported();
  } catch (const FileError&) {
    return false;  // a bad selector, refused when the argument is read
  }
}

bool writesTransposed(const std::string& path) {
  const FileFormat* format = formatOf(path);
  return format != nullptr && format->image && imagesSupported();
}

void checkOutputPath(const std::string& path) {
  outputFormatOf(path);
  outputTarget(path);
}

void checkOutputHolds(const std::string& path, const std::string& module, qzClassID result) {
  const FileFormat& format = outputFormatOf(path);
  if (format.classes.empty()) return;
  if (std::find(format.classes.begin(), format.classes.end(), result) != format.classes.end()) {
    return;
  }
  writeError(path, "the result of " + module + " is " + qz::className(result) + " here, and " +
                       format.name + " hold " + classList(format) +
                       " (.npy files hold every class)");
}

std::optional<Resolution> firstImageResolution(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    const std::size_t file = filePartOf(argument);
    if (file == std::string::npos) continue;
    std::string name = argument.substr(file);
    if (name.compare(0, coloursPrefix.size(), coloursPrefix) == 0 && !namesFile(name)) {
      name = name.substr(coloursPrefix.size());
    }
    const ImageSource source = imageSourceOf(name);
    const FileFormat* format = formatOf(source.path);
    if (format == nullptr || !format->image || !imagesSupported()) continue;
    return imageResolution(source);
  }
  return std::nullopt;
}

void writeResult(const std::string& path, const qzArray* array, const WriteOptions& options) {
  const FileFormat& format = outputFormatOf(path);
  writeWhole(path, [&](const std::string& file) { writeFile(format, file, array, options); });
}

}  // namespace qzrun
