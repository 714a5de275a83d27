// Image support for a build without image libraries: every image is refused,
// before any module is called.
#include "file_error.h"
#include "image_shared.h"

namespace qzrun {

namespace {
constexpr const char* unsupported = "images are not supported in this build";
}  // namespace

bool imagesSupported() { return false; }

long pngPages(const std::string& path) { fileError(path, unsupported); }
long tiffPages(const std::string& path) { fileError(path, unsupported); }
std::optional<Resolution> imageResolution(const ImageSource& /*source*/) { return std::nullopt; }
// Nothing is whole that cannot be read: such an output is made again.
bool wholePng(const std::string& /*path*/) { return false; }
bool wholeTiff(const std::string& /*path*/) { return false; }

qz::ArrayPtr readPng(const ImageSource& source) { fileError(source.path, unsupported); }
qz::ArrayPtr readTiff(const ImageSource& source) { fileError(source.path, unsupported); }
void writePng(const std::string& path, const qzArray* /*array*/, const WriteOptions& /*options*/) {
  writeError(path, unsupported);
}
void writeTiff(const std::string& path, const qzArray* /*array*/, const WriteOptions& /*options*/) {
  writeError(path, unsupported);
}
std::unique_ptr<PageWriter> writeTiffPages(const std::string& path, const WriteOptions& /*options*/,
                                           long /*pages*/, const std::string& /*description*/) {
  writeError(path, unsupported);
}
std::string imageJDescription(const std::string& /*path*/) { return std::string(); }
std::unique_ptr<TiffBands> tiffBands(const std::string& /*path*/) { return nullptr; }
std::unique_ptr<TiffBandWriter> writeTiffBands(const std::string& path, qzClassID /*classID*/,
                                               std::uint32_t /*height*/, std::uint32_t /*width*/,
                                               const WriteOptions& /*options*/) {
  writeError(path, unsupported);
}

}  // namespace qzrun
