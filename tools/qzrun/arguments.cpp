// Dispatch of input arguments and results on the file extension. A new file
// kind adds one row to the table of output formats, one branch to
// loadArgument and a module of its own.
#include "arguments.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>

#include "catalog/catalog.h"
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

// The temporary file a result goes to ends in the target's extension, so the
// image writer picks the format from the path it is given.
void writeImageByName(const std::string& path, const qzArray* array) { writeImage(path, array); }

constexpr qzClassID pngClasses[] = {qzUINT8_CLASS, qzUINT16_CLASS};
constexpr qzClassID tiffClasses[] = {qzUINT8_CLASS, qzUINT16_CLASS, qzSINGLE_CLASS, qzDOUBLE_CLASS};

// What each output format is written by, and the classes it holds (none
// listed: every class).
struct OutputFormat {
  const char* extension;
  const char* name;  // for messages
  void (*write)(const std::string& path, const qzArray* array);
  const qzClassID* classes;
  std::size_t classCount;
  bool image;
};

const OutputFormat outputFormats[] = {
    {".npy", ".npy files", writeNpy, nullptr, 0, false},
    {".png", "PNG images", writeImageByName, pngClasses, std::size(pngClasses), true},
    {".tif", "TIFF images", writeImageByName, tiffClasses, std::size(tiffClasses), true},
    {".tiff", "TIFF images", writeImageByName, tiffClasses, std::size(tiffClasses), true},
};

const OutputFormat& outputFormatOf(const std::string& path) {
  const std::string extension = extensionOf(path);
  for (const OutputFormat& format : outputFormats) {
    if (extension != format.extension) continue;
    if (format.image && !imagesSupported()) {
      usageError("'" + path + "': images are not supported in this build");
    }
    return format;
  }
  usageError("cannot tell the format of '" + path +
             "' from its name: use .npy, .png, .tif or .tiff");
}

// The result class of the modules the catalog knows, by their rows' rule.
std::optional<qzClassID> resultClassOf(const std::string& module,
                                       const std::vector<const qzArray*>& inputs) {
  const fotrel::ModuleInfo* info = fotrel::findModuleInfo(module);
  if (info == nullptr) return std::nullopt;
  const std::string first = inputs.empty() ? "" : qz::className(qzGetClassID(inputs.front()));
  const std::string result = fotrel::resultClassName(*info, first);
  if (result.empty()) return std::nullopt;
  return qz::classFromName(result);
}

std::string classList(const OutputFormat& format) {
  std::string text;
  for (std::size_t i = 0; i < format.classCount; ++i) {
    if (i > 0) text += i + 1 == format.classCount ? " or " : ", ";
    text += qz::className(format.classes[i]);
  }
  return text;
}

// The extension of a file argument; a TIFF page selector (scan.tif[2]) is
// not part of it.
std::string argumentExtension(const std::string& argument) {
  return extensionOf(imageSourceOf(argument).path);
}

bool isFile(const std::string& argument) {
  const std::string extension = argumentExtension(argument);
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
  const std::string extension = argumentExtension(argument);
  if (extension == ".npy") return readNpy(argument);
  if (isImage(extension)) return readImage(argument);
  return parseLiteral(argument);
}

void checkOutputPath(const std::string& path) {
  outputFormatOf(path);
  outputTarget(path);
}

void checkResultFits(const std::string& path, const std::string& module,
                     const std::vector<const qzArray*>& inputs) {
  const OutputFormat& format = outputFormatOf(path);
  const std::optional<qzClassID> result = resultClassOf(module, inputs);
  if (!result || format.classCount == 0) return;
  if (std::find(format.classes, format.classes + format.classCount, *result) !=
      format.classes + format.classCount) {
    return;
  }
  usageError("cannot write the result of " + module + " to '" + path + "': it is " +
             qz::className(*result) + " here, and " + format.name + " hold " + classList(format) +
             " (.npy holds every class)");
}

void writeResult(const std::string& path, const qzArray* array) {
  const OutputFormat& format = outputFormatOf(path);
  writeWhole(path, [&](const std::string& file) { format.write(file, array); });
}

}  // namespace qzrun
