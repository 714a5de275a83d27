// The image readers and writers as qzrun loads them: a plugin of their own,
// beside the host's libraries, opened on the first image a call names, so
// that a call without images starts without the image libraries. The plugin
// hands qzrun one table of its functions.
#ifndef QZRUN_IMAGE_PLUGIN_H
#define QZRUN_IMAGE_PLUGIN_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "image.h"
#include "qzembed/embedding.h"
#include "write_options.h"

namespace qzrun {

// The plugin's file name, in the folder of the host's libraries.
inline constexpr const char* imagePluginName = "libqzrunimages.so";

// What qzrun calls through: the functions of image_shared.h and image.h
// that the rest of qzrun uses, each with its declared behaviour.
struct ImageFunctions {
  // sizeof(ImageFunctions) and the project version of the build that made
  // the plugin: a plugin of another build is refused, not called.
  std::size_t size;
  const char* version;
  long (*pngPages)(const std::string& path);
  qz::ArrayPtr (*readPng)(const ImageSource& source);
  void (*writePng)(const std::string& path, const qzArray* array, const WriteOptions& options);
  bool (*wholePng)(const std::string& path);
  long (*tiffPages)(const std::string& path);
  qz::ArrayPtr (*readTiff)(const ImageSource& source);
  void (*writeTiff)(const std::string& path, const qzArray* array, const WriteOptions& options);
  bool (*wholeTiff)(const std::string& path);
  std::optional<Resolution> (*imageResolution)(const ImageSource& source);
  std::unique_ptr<PageWriter> (*writeTiffPages)(const std::string& path,
                                                const WriteOptions& options, long pages,
                                                const std::string& description);
  std::string (*imageJDescription)(const std::string& path);
  std::unique_ptr<TiffBands> (*tiffBands)(const std::string& path);
  std::unique_ptr<TiffBandWriter> (*writeTiffBands)(const std::string& path, qzClassID classID,
                                                    std::uint32_t height, std::uint32_t width,
                                                    const WriteOptions& options);
};

}  // namespace qzrun

// The plugin's one entry point.
extern "C" const qzrun::ImageFunctions* qzrunImageFunctions();

#endif  // QZRUN_IMAGE_PLUGIN_H
