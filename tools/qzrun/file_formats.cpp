// The table of file formats, and what is decided from it: which format a
// path names, which classes and shapes a file holds, the page selector.
#include "file_formats.h"

#include <algorithm>
#include <cctype>

#include "file_error.h"
#include "files.h"
#include "image_shared.h"
#include "npy.h"
#include "summary.h"

namespace qzrun {
namespace {

// Only the path is passed on: imageSourceOf refuses a page selector for a format whose pages is
// nullptr, as it is in the .npy row.
qz::ArrayPtr readNpyFile(const ImageSource& source) { return readNpy(source.path); }
// Never asked for a transposed array: writesTransposed says no for .npy.
void writeNpyFile(const std::string& path, const qzArray* array, const WriteOptions& /*options*/) {
  writeNpy(path, array);
}
std::string shapeText(const FileFormat& format) {
  return format.imageShapes ? " arrays of H x W, H x W x 2, 3 or 4" : "";
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the pointers into it
// that formatOf returns stay valid.
const std::vector<FileFormat>& fileFormats() {
  static const std::vector<qzClassID> png = {qzUINT8_CLASS, qzUINT16_CLASS};
  static const std::vector<qzClassID> tiff = {qzUINT8_CLASS, qzUINT16_CLASS, qzSINGLE_CLASS,
                                              qzDOUBLE_CLASS};
  // extension, name, image, pages, reader, writer, whole, classes, image shapes
  static const std::vector<FileFormat> formats = {
      {".npy", ".npy files", false, nullptr, readNpyFile, writeNpyFile, wholeNpy, {}, false},
      // A page of a PNG is a frame of an animated one.
      {".png", "PNG images", true, pngPages, readPng, writePng, wholePng, png, true},
      {".tif", "TIFF images", true, tiffPages, readTiff, writeTiff, wholeTiff, tiff, true},
      {".tiff", "TIFF images", true, tiffPages, readTiff, writeTiff, wholeTiff, tiff, true},
  };
  return formats;
}

// extensionOf gives the lower-case text from the last dot of the file's name, so "Scan.TIF" finds
// the .tif row. A name without a dot gives an empty extension, which matches no row.
const FileFormat* formatOf(const std::string& path) {
  const std::string extension = extensionOf(path);
  for (const FileFormat& format : fileFormats()) {
    if (extension == format.extension) return &format;
  }
  return nullptr;
}

std::string extensionList() {
  const std::vector<FileFormat>& formats = fileFormats();
  std::string text;
  for (std::size_t i = 0; i < formats.size(); ++i) {
    // The last separator is " or ": with four formats, i = 1 and 2 put ", " and i = 3 puts " or ".
    if (i > 0) text += i + 1 == formats.size() ? " or " : ", ";
    text += formats[i].extension;
  }
  return text;
}

std::string classList(const FileFormat& format) {
  if (format.classes.empty()) return "every class";
  std::string text;
  for (std::size_t i = 0; i < format.classes.size(); ++i) {
    if (i > 0) text += i + 1 == format.classes.size() ? " or " : ", ";
    text += qz::className(format.classes[i]);
  }
  return text;
}

// why is written only when the answer is false, so a caller must not read it after true. An empty
// class list accepts the array before its shape or complexity is looked at.
bool holds(const FileFormat& format, const qzArray* array, std::string* why) {
  if (format.classes.empty()) return true;
  const std::vector<qzSize64> dims = qz::dimsOf(array);
  // Grayscale, and RGB, each with or without alpha.
  const bool shapeOk =
      !format.imageShapes || dims.size() == 2 || (dims.size() == 3 && dims[2] >= 2 && dims[2] <= 4);
  const bool classOk = std::find(format.classes.begin(), format.classes.end(),
                                 qzGetClassID(array)) != format.classes.end();
  if (shapeOk && classOk && !qzIsComplex(array)) return true;
  *why = std::string(format.name) + " hold " + classList(format) + shapeText(format) + ", not " +
         (qzIsComplex(array) ? "complex " : "") + qzGetClassName(array) + " " + dimsText(array) +
         " (.npy files hold every class)";
  return false;
}

namespace {

// Where a page selector, "[...]" at the end, starts in an argument whose
// name before it is a format's; npos when there is none.
std::size_t selectorStart(const std::string& argument) {
  // The last '[' counts, so "a[1].tif[2]" is cut at 8, leaving "a[1].tif" as the name.
  // "scan[2].tif" does not end in ']' and is a plain file name.
  const std::size_t open = argument.rfind('[');
  if (argument.empty() || argument.back() != ']' || open == std::string::npos) {
    return std::string::npos;
  }
  // Without this test a matrix such as "[1 2]" would pass for a file with a selector; the text
  // before its bracket names no format.
  return formatOf(argument.substr(0, open)) != nullptr ? open : std::string::npos;
}

}  // namespace

bool namesFile(const std::string& argument) {
  return formatOf(argument) != nullptr || selectorStart(argument) != std::string::npos;
}

ImageSource imageSourceOf(const std::string& argument) {
  const std::size_t open = selectorStart(argument);
  // Page -1 stands for no selector.
  if (open == std::string::npos) return {argument, -1};
  const std::string path = argument.substr(0, open);
  // The dereference cannot meet nullptr: selectorStart gives a position only when formatOf finds a
  // row for this same prefix.
  const FileFormat& format = *formatOf(path);
  if (format.pages == nullptr)
    fileError(argument, std::string(format.name) + " have no pages to choose from");
  // Drops both brackets: "scan.tif[12]" has 12 characters and open is 8, so 12 - 8 - 2 = 2
  // characters remain, "12". "scan.tif[]" leaves an empty number, refused below.
  const std::string number = argument.substr(open + 1, argument.size() - open - 2);
  // Nine digits are at most 999999999, which fits even a 32-bit long, so std::stol below cannot
  // throw. A sign or a blank is no digit and is refused too.
  bool digits = !number.empty() && number.size() <= 9;
  for (const char c : number) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (!digits) {
    fileError(argument, std::string("the page of ") + format.name + " is chosen as " + path +
                            "[N], N a page number counted from 0");
  }
  return {path, std::stol(number)};
}

qz::ArrayPtr readFile(const FileFormat& format, const ImageSource& source) {
  if (format.image && !imagesSupported()) {
    fileError(source.path, "images are not supported in this build");
  }
  return format.read(source);
}

void writeFile(const FileFormat& format, const std::string& path, const qzArray* array,
               const WriteOptions& options) {
  if (format.image && !imagesSupported())
    writeError(path, "images are not supported in this build");
  // Checked before the writer runs, so a refused array leaves the file at path as it was.
  std::string why;
  if (!holds(format, array, &why)) writeError(path, why);
  format.write(path, array, options);
}

// path is taken without a selector: "a.tif[1]" has the extension ".tif[1]", which names no format,
// and is refused.
long imagePages(const std::string& path) {
  const FileFormat* format = formatOf(path);
  if (format == nullptr || !format->image) fileError(path, "not the name of an image file");
  if (!imagesSupported()) fileError(path, "images are not supported in this build");
  return format->pages != nullptr ? format->pages(path) : 1;
}

qz::ArrayPtr readImage(const std::string& argument, bool colours) {
  // The selector is parsed first, so "a.npy[0]" fails here for having no pages, while "a.npy"
  // fails below for not being an image.
  ImageSource source = imageSourceOf(argument);
  source.colours = colours;
  const FileFormat* format = formatOf(source.path);
  if (format == nullptr || !format->image) fileError(source.path, "not the name of an image file");
  return readFile(*format, source);
}

void writeImage(const std::string& path, const qzArray* array, const WriteOptions& options) {
  const FileFormat* format = formatOf(path);
  if (format == nullptr || !format->image) writeError(path, "not the name of an image file");
  writeFile(*format, path, array, options);
}

}  // namespace qzrun
