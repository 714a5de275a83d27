// Image files (PNG, TIFF) as input arguments and results. A build without
// image support links image_none.cpp, whose readers and writers refuse
// every image.
#ifndef QZRUN_IMAGE_H
#define QZRUN_IMAGE_H

#include <string>

#include "qzembed/embedding.h"

namespace qzrun {

// True when this build reads and writes images.
bool imagesSupported();

// What an image argument names: a file and, for TIFF, perhaps one page of it.
struct ImageSource {
  std::string path;
  long page = -1;  // -1: the file as a whole, which must then have one page
};
// "scan.tif[2]" (or .tiff) is page 2, counted from 0, of scan.tif; any other
// argument is the path itself. A selector that is not a page number, or on
// an image format without pages, is a FileError. Parsed in every build, so
// that a build without images refuses such an argument as an image, not as
// a malformed literal.
ImageSource imageSourceOf(const std::string& argument);

// The array an image argument names: H x W (grayscale) or H x W x 3 (RGB,
// planes R, G, B), the picture as it is displayed.
qz::ArrayPtr readImage(const std::string& argument);
// Writes the array to path, in place, in the image format its extension
// names.
void writeImage(const std::string& path, const qzArray* array);

}  // namespace qzrun

#endif  // QZRUN_IMAGE_H
