// Image files (PNG, TIFF) as input arguments and results. A build without
// image support links image_none.cpp, whose functions refuse every image.
#ifndef QZRUN_IMAGE_H
#define QZRUN_IMAGE_H

#include <string>

#include "qzembed/embedding.h"

namespace qzrun {

// True when this build reads and writes images.
bool imagesSupported();

// An H x W (grayscale) or H x W x 3 (RGB) array from the image file.
qz::ArrayPtr readImage(const std::string& path);
// Writes the array as the image format its extension names.
void writeImage(const std::string& path, const qzArray* array);

}  // namespace qzrun

#endif  // QZRUN_IMAGE_H
