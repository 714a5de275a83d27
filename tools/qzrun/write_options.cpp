// The names of the write options, as --compress takes them.
#include "write_options.h"

namespace qzrun {
namespace {

struct CompressionRow {
  Compression compression;
  const char* word;
};

// Both lookups scan this table; compressionWords spells the same names out by hand, so a new codec
// changes both.
constexpr CompressionRow compressionRows[] = {
    {Compression::none, "none"},
    {Compression::deflate, "deflate"},
    {Compression::zstd, "zstd"},
    {Compression::lzw, "lzw"},
};

}  // namespace

// The match is exact, case included: "LZW" returns false and leaves *compression as it was.
bool compressionNamed(const std::string& name, Compression* compression) {
  for (const CompressionRow& row : compressionRows) {
    if (name == row.word) {
      *compression = row.compression;
      return true;
    }
  }
  return false;
}

const char* compressionWord(Compression compression) {
  for (const CompressionRow& row : compressionRows) {
    if (row.compression == compression) return row.word;
  }
  // Reached only by a value without a row, since none has its own.
  return "none";
}

const char* compressionWords() { return "none, deflate, zstd or lzw"; }

}  // namespace qzrun
