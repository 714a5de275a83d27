// The file formats qzrun reads and writes, one row each: the extension that
// names it, its reader and writer, the classes and shapes it holds, whether
// a page of it may be chosen. Every decision by extension is made here.
#ifndef QZRUN_FILE_FORMATS_H
#define QZRUN_FILE_FORMATS_H

#include <cstddef>
#include <string>
#include <vector>

#include "image.h"
#include "qzembed/embedding.h"

namespace qzrun {

struct FileFormat {
  const char* extension;  // lower case, with its dot
  const char* name;       // the files in a message: "PNG images"
  // Read and written through the image libraries, which a build may leave
  // out.
  bool image;
  // The pages a selector may choose in a file (FILE.tif[N], an animated
  // PNG's frames), or nullptr for a format without pages; a file of such a
  // format is one array.
  long (*pages)(const std::string& path);
  qz::ArrayPtr (*read)(const ImageSource& source);
  // Writes path in place (writeWhole gives it a temporary file); with
  // options.transposed (images only), the array is the picture's transpose.
  void (*write)(const std::string& path, const qzArray* array, const WriteOptions& options);
  // Whether the file at path is whole: its header reads and its size is
  // what the header says (a file cut short or left empty is not), so that
  // map --skip-existing counts only whole outputs.
  bool (*whole)(const std::string& path);
  // The classes a file holds; empty: every class, complex included.
  std::vector<qzClassID> classes;
  // True when a file holds H x W and H x W x 2, 3 or 4 arrays only (gray,
  // RGB, each with or without alpha); false: every shape.
  bool imageShapes;
};

// Every format, in the order messages list them.
const std::vector<FileFormat>& fileFormats();

// The format the extension of path names (case aside), or nullptr.
const FileFormat* formatOf(const std::string& path);

// Whether an argument names a file: its name, or its name before a page
// selector ("scan.tif[2]"), ends in a format's extension.
bool namesFile(const std::string& argument);

// ".npy, .png, .tif or .tiff"
std::string extensionList();

// "uint8 or uint16", "every class" for a format that holds them all.
std::string classList(const FileFormat& format);

// Whether a file of the format holds the array's class and shape; when not,
// why ("PNG images hold uint8 or uint16 arrays of H x W or H x W x 3, not
// single 2x2").
bool holds(const FileFormat& format, const qzArray* array, std::string* why);

// The array a file of the format holds (the page source names, if any).
// Throws FileError when the file cannot be read, or is an image and this
// build reads none.
qz::ArrayPtr readFile(const FileFormat& format, const ImageSource& source);
// Writes the array to path in the format, in place; a FileError when the
// format cannot hold the array (checked before path is touched), or path
// cannot be written.
void writeFile(const FileFormat& format, const std::string& path, const qzArray* array,
               const WriteOptions& options = {});

}  // namespace qzrun

#endif  // QZRUN_FILE_FORMATS_H
