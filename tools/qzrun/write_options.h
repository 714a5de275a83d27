// How a result is written beyond what its format and its array decide: the
// compression asked for a TIFF output, and the pixel size of the first
// image it was made from. Parsed in every build, so that a build without
// images refuses a bad name as a usage error all the same.
#ifndef QZRUN_WRITE_OPTIONS_H
#define QZRUN_WRITE_OPTIONS_H

#include <optional>
#include <string>

namespace qzrun {

// What --compress names. Every codec but none is lossless, so the samples
// written are the result's samples.
enum class Compression { none, deflate, zstd, lzw };

// The compression a name stands for ("none", "deflate", "zstd", "lzw");
// false for any other word.
bool compressionNamed(const std::string& name, Compression* compression);
// The name --compress takes for it.
const char* compressionWord(Compression compression);
// "none, deflate, zstd or lzw", for messages and help.
const char* compressionWords();

// The pixel size an image file states, as pixels per unit across the
// picture as displayed (x, along a row) and down it (y). TIFF says it per
// inch, per centimetre or per no unit (an aspect ratio alone); PNG per metre
// or per no unit.
struct Resolution {
  enum class Unit { none, inch, centimetre, metre };
  double x = 0;
  double y = 0;
  Unit unit = Unit::none;
};

struct WriteOptions {
  // Only TIFF outputs are compressed; PNG deflates always and .npy never.
  Compression compression = Compression::none;
  // Written onto an image output where its format can say it exactly.
  std::optional<Resolution> resolution;
  // The array is the picture's transpose (images only), as the readers give
  // it to a module that works element by element.
  bool transposed = false;
};

}  // namespace qzrun

#endif  // QZRUN_WRITE_OPTIONS_H
