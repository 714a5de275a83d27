// Writes the seed corpora of the fuzz targets and the binary regression
// inputs, so that no binary file is kept in the tree:
//   qzfuzz_seeds OUT   ->  OUT/seeds/<target>/..., OUT/regressions/<target>/...
// Seeds are valid files of each kind, written by qzrun's own writers and by
// hand where qzrun writes only one form. Regressions are the inputs that
// once took memory by what a header claimed, and batch lines with a NUL byte.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "arguments.h"
#include "qzembed/embedding.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

std::string bytesOf(std::initializer_list<int> values) {
  std::string bytes;
  for (const int v : values) bytes += static_cast<char>(v);
  return bytes;
}

std::string little(std::uint64_t value, int size) {
  std::string bytes;
  for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  return bytes;
}
std::string big(std::uint64_t value, int size) {
  std::string bytes;
  for (int i = size - 1; i >= 0; --i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  return bytes;
}

// A .npy file of version 1.0 with the header padded to 64 bytes.
std::string npyFile(const std::string& descr, bool fortran, const std::string& shape,
                    const std::string& data) {
  std::string header = "{'descr': '" + descr +
                       "', 'fortran_order': " + (fortran ? "True" : "False") +
                       ", 'shape': " + shape + ", }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  return std::string("\x93NUMPY\x01\x00", 8) + little(header.size(), 2) + header + data;
}

std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint8_t>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string pngChunk(const std::string& type, const std::string& body) {
  return big(body.size(), 4) + type + body + big(crc32(type + body), 4);
}

// A PNG whose header claims width x height 8-bit gray, with a few bytes of
// deflated data: what a reader must refuse without allocating the claim.
std::string pngBomb(std::uint32_t width, std::uint32_t height) {
  const std::string signature = bytesOf({0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a});
  const std::string ihdr = big(width, 4) + big(height, 4) + bytesOf({8, 0, 0, 0, 0});
  // zlib: a stored empty block would end the data; this is one fixed block
  // of a single zero byte, then the stream ends.
  const std::string idat = bytesOf({0x78, 0x9c, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});
  return signature + pngChunk("IHDR", ihdr) + pngChunk("IDAT", idat) + pngChunk("IEND", "");
}

// A little-endian TIFF of one uncompressed strip whose header claims
// width x height 16-bit gray and whose strip holds two bytes.
std::string tiffBomb(std::uint32_t width, std::uint32_t height) {
  struct Entry {
    int tag, type;
    std::uint32_t value;
  };
  const std::vector<Entry> entries = {{256, 4, width}, {257, 4, height}, {258, 3, 16},
                                      {259, 3, 1},     {262, 3, 1},      {273, 4, 0},
                                      {277, 3, 1},     {278, 4, height}, {279, 4, 2}};
  const std::uint32_t ifd = 8;
  const std::uint32_t strip = ifd + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  std::string file = "II" + little(42, 2) + little(ifd, 4) + little(entries.size(), 2);
  for (const Entry& e : entries) {
    const std::uint32_t value = e.tag == 273 ? strip : e.value;
    file += little(e.tag, 2) + little(e.type, 2) + little(1, 4) +
            (e.type == 3 ? little(value, 2) + little(0, 2) : little(value, 4));
  }
  return file + little(0, 4) + bytesOf({0x12, 0x34});
}

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  fuzz::writeBytes(path.string(), bytes);
}

// An array of the class and dims with element i set to i * step, wrapped to
// the class, through qzrun's own writer.
void writeArray(const fs::path& path, qzClassID classID, const std::vector<qzSize64>& dims,
                qzComplexity complexity = qzREAL) {
  fs::create_directories(path.parent_path());
  const qz::ArrayPtr array = qz::makeArray(classID, dims, complexity);
  const std::size_t size = qz::elementSize(classID);
  auto* bytes = static_cast<std::uint8_t*>(qzGetData(array.get()));
  const qzSize64 count = qzGetNumberOfElements_w64(array.get());
  for (qzSize64 i = 0; i < count * size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  if (classID == qzLOGICAL_CLASS) {
    for (qzSize64 i = 0; i < count; ++i) bytes[i] &= 1;
  }
  if (classID == qzDOUBLE_CLASS || classID == qzSINGLE_CLASS) {
    // Values, not bit patterns, so the images' float data stay readable.
    for (qzSize64 i = 0; i < count; ++i) {
      if (classID == qzDOUBLE_CLASS) qz::dataOf<double>(array.get())[i] = 0.25 * i - 3;
      if (classID == qzSINGLE_CLASS) qz::dataOf<float>(array.get())[i] = 0.5f * i - 1;
    }
  }
  qzrun::writeResult(path.string(), array.get());
}

void npySeeds(const fs::path& dir) {
  writeArray(dir / "double-2x3.npy", qzDOUBLE_CLASS, {2, 3});
  writeArray(dir / "uint16-4x5x3.npy", qzUINT16_CLASS, {4, 5, 3});
  writeArray(dir / "logical-3x1.npy", qzLOGICAL_CLASS, {3, 1});
  writeArray(dir / "complex-single-2x2.npy", qzSINGLE_CLASS, {2, 2}, qzCOMPLEX);
  writeArray(dir / "int64-1x1x2x2.npy", qzINT64_CLASS, {1, 1, 2, 2});
  writeArray(dir / "empty-int8-0x3.npy", qzINT8_CLASS, {0, 3});
  write(dir / "c-order-uint8-2x3x2.npy",
        npyFile("|u1", false, "(2, 3, 2)", std::string(12, '\x07')));
  write(dir / "big-endian-int32-3.npy",
        npyFile(">i4", false, "(3,)", big(1, 4) + big(2, 4) + big(3, 4)));
  write(dir / "scalar-float64.npy", npyFile("<f8", false, "()", little(0x3ff0000000000000u, 8)));
}

void imageSeeds(const fs::path& dir, const std::string& extension) {
  writeArray(dir / ("gray8-3x4" + extension), qzUINT8_CLASS, {3, 4});
  writeArray(dir / ("gray16-5x2" + extension), qzUINT16_CLASS, {5, 2});
  writeArray(dir / ("rgb8-2x3x3" + extension), qzUINT8_CLASS, {2, 3, 3});
  writeArray(dir / ("rgb16-4x4x3" + extension), qzUINT16_CLASS, {4, 4, 3});
  if (extension == ".tif") {
    writeArray(dir / "single-3x3.tif", qzSINGLE_CLASS, {3, 3});
    writeArray(dir / "double-2x5.tif", qzDOUBLE_CLASS, {2, 5});
  }
}

void textSeeds(const fs::path& dir, const std::vector<std::string>& texts) {
  for (std::size_t i = 0; i < texts.size(); ++i)
    write(dir / ("seed-" + std::to_string(i)), texts[i]);
}

void moduleSeeds(const fs::path& dir) {
  // head (module, results), count (0x80: the module's own), the first
  // shape (class, dims) and values; then, per argument, its form.
  textSeeds(
      dir, {bytesOf({0, 0x80, 7, 0x02, 2, 3, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5}),
            bytesOf({1, 0x80, 7, 0x43, 2, 2, 3, 9, 9, 9, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 4, 5, 6}),
            bytesOf({2, 0x80, 7, 0x02, 3, 3, 20, 21, 22, 23, 24, 25, 26, 27, 28, 1, 4}),
            bytesOf({3, 0x80, 7, 0x02, 2, 2, 1, 2, 3, 4, 1, 0, 1, 16, 1, 0, 1, 16, 1, 2}),
            bytesOf({0, 3, 0x84, 0x02, 2, 2, 1, 2, 3, 4, 5, 6, 7, 8}),
            bytesOf({1, 1, 2, 0x05, 1, 2, 3, 4, 5})});
}

void regressions(const fs::path& dir) {
  // Valid C-order files of four and five axes: reordering them once took
  // memory by the product of the leading axes.
  write(dir / "npy" / "c-order-512x512x3x1-uint16.npy",
        npyFile("<u2", false, "(512, 512, 3, 1)", std::string(512 * 512 * 3 * 2, '\x01')));
  write(dir / "npy" / "c-order-64x64x4x2x2-uint8.npy",
        npyFile("|u1", false, "(64, 64, 4, 2, 2)", std::string(64 * 64 * 4 * 2 * 2, '\x02')));
  // Headers claiming gigabytes in a few dozen bytes.
  write(dir / "png" / "claims-20000x20000.png", pngBomb(20000, 20000));
  write(dir / "png" / "claims-15000x25000.png", pngBomb(15000, 25000));
  write(dir / "tiff" / "claims-30000x30000.tif", tiffBomb(30000, 30000));
  write(dir / "tiff" / "claims-40000x50000.tif", tiffBomb(40000, 50000));
  // Batch lines with a NUL byte, run by qzrun itself in a folder of their
  // own: each must be refused (exit status 2) and write nothing. secret is
  // a file the first line must never read.
  const fs::path batch = dir / "batch";
  writeArray(batch / "secret.npy", qzUINT16_CLASS, {1, 2});
  fs::rename(batch / "secret.npy", batch / "secret");
  write(batch / "nul-in-input.qzb", std::string("lutquot secret\0.npy 2\n", 22));
  write(batch / "nul-in-output.qzb", std::string("lutquot uint16:[1 2] 2 -o victim\0.npy\n", 38));
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  try {
    npySeeds(out / "seeds" / "npy");
    imageSeeds(out / "seeds" / "png", ".png");
    imageSeeds(out / "seeds" / "tiff", ".tif");
    textSeeds(out / "seeds" / "literal",
              {"2", "-0.5", "nan", "-inf", "[1 2; 3 4]", "[1,2,3]", "[]", "uint16:[1 2 3]",
               "single:0.1", "logical:[1 0]", "int8:-128", "uint64:18446744073709551615",
               "char:[72 105]", "int32:[1e3 -0]"});
    textSeeds(
        out / "seeds" / "command",
        {"pixquot a.npy b.npy -o c.npy\n", "lutquot image.png 2 -o half.png\n",
         "lutprod image.tif [1 2 4] --nargout 0\n# comment\n\nlutcurve x.png 0 65535 0 65535 0.5\n",
         std::string("--json\0--nargout\0"
                     "2\0pixquot\0[1\0"
                     "2]\0[3 4]",
                     35),
         std::string("--module-path=dir\0--batch\0-", 27)});
    moduleSeeds(out / "seeds" / "module");
    regressions(out / "regressions");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "qzfuzz_seeds: %s\n", error.what());
    return 1;
  }
  return 0;
}
