// How a result is written beyond what its format and its array decide: the
// compression asked for a TIFF output. Parsed in every build, so that a
// build without images refuses a bad name as a usage error all the same.
#ifndef QZRUN_WRITE_OPTIONS_H
#define QZRUN_WRITE_OPTIONS_H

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

struct WriteOptions {
  // Only TIFF outputs are compressed; PNG deflates always and .npy never.
  Compression compression = Compression::none;
};

}  // namespace qzrun

#endif  // QZRUN_WRITE_OPTIONS_H
