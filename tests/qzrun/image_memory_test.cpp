// Damaged or crafted image files as errors that allocate nothing of the
// size they claim.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "image.h"
#include "image_fixtures.h"
#include "rows.h"
#include "sanitizer.h"
#include "usage_error.h"
#include "values.h"

namespace {

using qztest::operator<<;
using qzimagetest::compressed;
using qzimagetest::numbered;
using qzimagetest::refusalOf;
using qzimagetest::tempPath;

// A PNG of libpng's header for the claimed size, an empty data chunk and
// the end chunk.
void writePngHeaderOnly(const std::string& path, std::uint32_t width, std::uint32_t height,
                        int colour, int depth) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_IHDR(png, info, width, height, depth, colour, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_destroy_write_struct(&png, &info);
  const char chunks[] = "\0\0\0\0IDAT\x35\xAF\x06\x1E\0\0\0\0IEND\xAE\x42\x60\x82";
  std::fwrite(chunks, 1, sizeof chunks - 1, file);
  std::fclose(file);
}

// A TIFF whose header claims the size and whose one strip or tile holds 64
// bytes.
void writeTiffClaim(const std::string& path, std::uint32_t width, std::uint32_t height,
                    std::uint16_t compression, std::uint32_t tileSide) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  unsigned char data[64] = {};
  if (tileSide > 0) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tileSide);
    TIFFSetField(t, TIFFTAG_TILELENGTH, tileSide);
    TIFFWriteRawTile(t, 0, data, sizeof data);
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
    TIFFWriteRawStrip(t, 0, data, sizeof data);
  }
  TIFFClose(t);
}

// No address-space bound can be set under the sanitizer; the messages are
// still checked there.
constexpr bool addressSpaceBounded = !qztest::underAddressSanitizer;

// How a child process that may grow its address space by at most 64 MiB
// ended reading the file: 0 read, 1 refused, 2 out of memory.
int boundedRead(const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(4);
    std::fclose(statm);
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{64} << 20);
    const rlimit bound = {limit, limit};
    if (setrlimit(RLIMIT_AS, &bound) != 0) _exit(4);
    try {
      qzrun::readImage(path);
      _exit(0);
    } catch (const qzrun::UsageError&) {
      _exit(1);
    } catch (const std::bad_alloc&) {
      _exit(2);
    } catch (...) {
      _exit(3);
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Claim {
  std::string name;
  std::function<void(const std::string&)> write;
  std::string says;
};

class ClaimedSize : public ::testing::TestWithParam<Claim> {};

// Files of a few hundred bytes whose headers claim from 0.8 to 24 GiB.
TEST_P(ClaimedSize, IsRefusedBeforeAnythingOfItsSizeIsAllocated) {
  const Claim& c = GetParam();
  const std::string path = tempPath(c.name);
  c.write(path);
  if (addressSpaceBounded) {
    EXPECT_EQ(boundedRead(path), 1) << "1: refused; 2: ran out of memory";
  }
  const std::string refusal = refusalOf([&] { qzrun::readImage(path); });
  EXPECT_NE(refusal.find(c.says), std::string::npos) << "refusal: " << refusal;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ClaimedSize,
    ::testing::Values(
        // 0.84 GiB of 8-bit samples: within the cap, which counts one byte
        // a sample, but not within the file.
        Claim{"gray8.png", [](const std::string& p) { writePngHeaderOnly(p, 30000, 30000, 0, 8); },
              "more than its"},
        Claim{"gray8big.png",
              [](const std::string& p) { writePngHeaderOnly(p, 65000, 65000, 0, 8); },
              "more than its"},
        Claim{"rgb16.png", [](const std::string& p) { writePngHeaderOnly(p, 65535, 65535, 2, 16); },
              "is over the 4 GiB"},
        // A 54-byte file whose sPLT chunk claims a gigabyte: no chunk is
        // held beyond the file's size.
        Claim{"chunk.png",
              [](const std::string& p) {
                const unsigned char bytes[] = {
                    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00,
                    0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
                    0x00, 0x04, 0x10, 0x02, 0x00, 0x00, 0x00, 0x76, 0x03, 0xd5, 0x6a,
                    0x40, 0x00, 0x00, 0x2c, 0x73, 0x50, 0x4c, 0x54, 0x45, 0x42, 0x49,
                    0x54, 0x08, 0x5b, 0x63, 0xbe, 0xb0, 0x89, 0x50, 0x4e, 0xba};
                std::ofstream(p, std::ios::binary)
                    .write(reinterpret_cast<const char*>(bytes), sizeof bytes);
              },
              "cannot read the PNG image"},
        Claim{"strip.tif",
              [](const std::string& p) { writeTiffClaim(p, 60000, 60000, COMPRESSION_NONE, 0); },
              "bytes of uncompressed data can hold"},
        Claim{"deflate.tif",
              [](const std::string& p) {
                writeTiffClaim(p, 60000, 60000, COMPRESSION_ADOBE_DEFLATE, 0);
              },
              "of deflate-compressed data"},
        // A codec libtiff lacks decodes nothing: refused before its
        // header's size is believed at any ratio.
        Claim{"unknowncodec.tif",
              [](const std::string& p) { writeTiffClaim(p, 2000, 2000, 65281, 0); },
              "its compression (scheme 65281) is not one libtiff decodes"},
        Claim{"tiles.tif",
              [](const std::string& p) { writeTiffClaim(p, 60000, 60000, COMPRESSION_LZW, 32768); },
              "of LZW-compressed data"}),
    [](const auto& row) {
      std::string name = row.param.name;
      name.erase(name.find('.'), 1);
      return name;
    });

// The bound itself leaves room for a real image of a few megabytes.
TEST(ImageFiles, ARealImageReadsWithinTheBound) {
  if (!addressSpaceBounded) GTEST_SKIP() << "no address-space bound under the sanitizer";
  const std::string path = tempPath("bounded.tif");
  qzrun::writeImage(path, numbered(qzUINT16_CLASS, {1024, 1024}).get());
  EXPECT_EQ(boundedRead(path), 0);
}

}  // namespace
