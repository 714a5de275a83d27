// The page selector of an image argument, FILE.tif[N] or FILE.png[N]. It is parsed in every
// build, so that a build without images refuses such an argument as an
// image, not as a malformed literal.
#include <cctype>

#include "files.h"
#include "image.h"
#include "usage_error.h"

namespace qzrun {

ImageSource imageSourceOf(const std::string& argument) {
  const std::size_t open = argument.rfind('[');
  if (argument.empty() || argument.back() != ']' || open == std::string::npos) {
    return {argument, -1};
  }
  const std::string path = argument.substr(0, open);
  const std::string extension = extensionOf(path);
  if (extension != ".tif" && extension != ".tiff" && extension != ".png") return {argument, -1};
  const std::string number = argument.substr(open + 1, argument.size() - open - 2);
  bool digits = !number.empty() && number.size() <= 9;
  for (const char c : number) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (!digits) {
    usageError("'" + argument + "': the page of " +
               (extension == ".png" ? "an animated PNG file" : "a TIFF file") + " is chosen as " +
               path + "[N], N a page number counted from 0");
  }
  return {path, std::stol(number)};
}

}  // namespace qzrun
