// Image support for a build without image libraries: every image is refused
// with a usage error, before any module is called.
#include "image.h"
#include "usage_error.h"

namespace qzrun {

namespace {
[[noreturn]] void refuse(const std::string& path) {
  usageError("'" + path + "': images are not supported in this build");
}
}  // namespace

bool imagesSupported() { return false; }

qz::ArrayPtr readImage(const std::string& argument, bool /*colours*/) { refuse(argument); }

void writeImage(const std::string& path, const qzArray* /*array*/,
                const std::string& /*extension*/) {
  refuse(path);
}

}  // namespace qzrun
