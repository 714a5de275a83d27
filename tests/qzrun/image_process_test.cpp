// qzrun run as a user runs it on image files that are not what they seem
// while it reads them: a file another program shortens meanwhile, a pipe
// named like an image; the map form over every page of a stack; and PNG
// files written with the deflating shared by the threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "npy.h"
#include "qzrun_fixture.h"
#include "rows.h"
#include "sanitizer.h"
#include "values.h"

namespace {

using qzimagetest::PngFixture;
using qzimagetest::TiffFixture;
using qzimagetest::tiffOf;
using qzimagetest::tiffValues;
using qzimagetest::writeLibraryPng;
using qzimagetest::writeLibraryTiff;
using qzruntest::contains;
using qzruntest::Outcome;
using qzruntest::qzrunPath;
using qzruntest::QzrunTest;
using qzruntest::sameValues;
using qzruntest::valuesOf;

namespace fs = std::filesystem;

class QzrunImageFileTest : public QzrunTest {
 protected:
  std::string at(const std::string& name) const { return (folder_ / name).string(); }

  // qzrun with the words, ended if it has not finished in 20 s (status 124).
  Outcome runBounded(std::vector<std::string> words) {
    words.insert(words.begin(), {"20", qzrunPath});
    return run(words, "", "", "timeout");
  }
};

// A pipe named like an image is refused at once, alone and in a map, whose
// other files still run.
TEST_F(QzrunImageFileTest, APipeNamedLikeAnImageIsRefusedAtOnce) {
  fs::create_directories(folder_ / "in");
  for (const char* name : {"in/pipe.tif", "in/pipe.png"}) {
    ASSERT_EQ(mkfifo(at(name).c_str(), 0600), 0);
    const Outcome alone = runBounded({"{echo}", name});
    EXPECT_EQ(alone.status, 2) << name << ": " << alone.err;
    EXPECT_TRUE(contains(alone.err, "not a regular file")) << alone.err;
  }
  writeLibraryTiff(at("in/good.tif"), {tiffOf(3, 4, 1, 8)});
  const Outcome mapped = runBounded({"map", "-j", "2", "{echo}", "in/*.*"});
  EXPECT_EQ(mapped.status, 2) << mapped.err;
  EXPECT_TRUE(contains(mapped.out, "3 files, 1 ok")) << mapped.out;
}

// Another program cuts the file short while qzrun reads it, at moments
// spread over the read: every run ends in the whole image or a clean
// refusal (exit 2, the file named), never a signal; in a map, the next
// file still runs.
TEST_F(QzrunImageFileTest, AFileShortenedWhileReadIsACleanRefusal) {
  TiffFixture big = tiffOf(2048, 2048, 1, 16);
  big.rowsPerStrip = 64;
  TiffFixture packed = big;
  packed.compression = COMPRESSION_ADOBE_DEFLATE;
  writeLibraryTiff(at("raw.tif"), {big});
  writeLibraryTiff(at("deflate.tif"), {packed});
  fs::create_directories(folder_ / "in");
  writeLibraryTiff(at("in/z-good.tif"), {tiffOf(3, 4, 1, 8)});
  int refused = 0;
  for (int attempt = 0; attempt < 24; ++attempt) {
    const std::string source = attempt % 2 == 0 ? "raw.tif" : "deflate.tif";
    const bool inMap = attempt % 3 == 0;
    const std::string victim = inMap ? "in/a-victim.tif" : "victim.tif";
    fs::copy_file(at(source), at(victim), fs::copy_options::overwrite_existing);
    const auto size = static_cast<off_t>(fs::file_size(at(victim)));
    const pid_t cutter = fork();
    ASSERT_GE(cutter, 0);
    if (cutter == 0) {
      usleep(static_cast<useconds_t>((attempt % 8) * 4000));
      _exit(truncate(at(victim).c_str(), size / (2 + attempt % 5)) == 0 ? 0 : 1);
    }
    const Outcome outcome = inMap ? runBounded({"map", "-j", "1", "{echo}", "in/*.tif"})
                                  : runBounded({"{echo}", victim});
    int status = 0;
    waitpid(cutter, &status, 0);
    SCOPED_TRACE(source + (inMap ? " in a map" : " alone") + ", attempt " +
                 std::to_string(attempt));
    ASSERT_TRUE(outcome.status == 0 || outcome.status == 2) << outcome.status << outcome.err;
    if (outcome.status == 2) {
      ++refused;
      EXPECT_TRUE(contains(outcome.err, "victim.tif")) << outcome.err;
    }
    if (inMap) {
      EXPECT_TRUE(contains(outcome.out, "2 files")) << outcome.out;
    }
  }
  // The cut lands before the read is over in most runs.
  EXPECT_GT(refused, 0);
}

// 'stack.tif[*]' is every page of the file, numbered in {page}; the pages
// come in order of their numbers (10 after 9).
TEST_F(QzrunImageFileTest, MapGoesOverEveryPageOfAStack) {
  fs::create_directories(folder_ / "in");
  fs::create_directories(folder_ / "out");
  std::vector<TiffFixture> pages;
  for (std::uint32_t k = 0; k < 11; ++k) {
    TiffFixture page = tiffOf(2, 3, 1, 8);
    page.values = {1.0 * k, 2, 3, 4, 5, 6.0 + k};
    pages.push_back(page);
  }
  writeLibraryTiff(at("in/stack.tif"), pages);
  writeLibraryTiff(at("in/single.tif"), {tiffOf(2, 2, 1, 8)});
  const Outcome listed =
      run({"map", "--dry-run", "{echo}", "in/*.tif[*]", "-o", "out/{stem}_{page}.npy"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::string expected = "in/single.tif[0] -> out/single_0.npy\n";
  for (int k = 0; k < 11; ++k) {
    expected +=
        "in/stack.tif[" + std::to_string(k) + "] -> out/stack_" + std::to_string(k) + ".npy\n";
  }
  EXPECT_EQ(listed.out, expected);
  const Outcome mapped =
      run({"map", "-j", "3", "{echo}", "in/stack.tif[*]", "-o", "out/{stem}_{page}.npy"});
  ASSERT_EQ(mapped.status, 0) << mapped.err;
  for (std::uint32_t k = 0; k < 11; ++k) {
    const qz::ArrayPtr page = qzrun::readNpy(at("out/stack_" + std::to_string(k) + ".npy"));
    EXPECT_TRUE(sameValues(valuesOf(page.get()), tiffValues(pages[k]))) << "page " << k;
  }
}

// A stack whose description claims 4000000000 images and an APNG whose
// acTL claims 2^32 - 1 frames, each of a few hundred bytes: map --dry-run
// over their pages lists the pages their bytes hold, in little memory.
TEST_F(QzrunImageFileTest, MapOverPagesAFileClaimsTakesOnlyThoseItHolds) {
  fs::create_directories(folder_ / "in");
  TiffFixture stack = tiffOf(4, 4, 1, 8);
  stack.rowsPerStrip = 4;
  stack.description = "ImageJ=1.54f\nimages=4000000000\nslices=4000000000\n";
  writeLibraryTiff(at("in/claims.tif"), {stack});
  PngFixture png;
  png.chunks = qzimagetest::animation(0xFFFFFFFFu, 1, true);
  writeLibraryPng(at("in/claims.png"), png);
  ASSERT_LT(fs::file_size(at("in/claims.tif")), 1024u);
  ASSERT_LT(fs::file_size(at("in/claims.png")), 1024u);
  for (const std::string name : {"claims.tif", "claims.png"}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int out = open(at("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || dup2(out, 1) < 0 || chdir(folder_.c_str()) != 0) _exit(127);
      const std::string pattern = "in/" + name + "[*]";
      execl(qzrunPath.c_str(), "qzrun", "map", "--dry-run", QZRUN_ECHO_MODULE, pattern.c_str(),
            "-o", "{page}.npy", static_cast<char*>(nullptr));
      _exit(127);
    }
    int raw = 0;
    rusage usage{};
    ASSERT_EQ(wait4(pid, &raw, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << name;
    EXPECT_EQ(qzruntest::slurp(folder_ / "stdout"), "in/" + name + "[0] -> 0.npy\n");
    // ru_maxrss is in KiB.
    if (!qztest::underAddressSanitizer) {
      EXPECT_LT(usage.ru_maxrss, 64 * 1024) << name << ": peak resident memory in KiB";
    }
  }
}

// An allocation that fails inside libtiff, each of them in turn, while a
// good file is read or a result written: qzrun says it ran out of memory,
// never that the file is damaged or not a TIFF, and leaves no output.
struct AllocationCase {
  std::string name;
  std::uint16_t compression;  // of the file read; write: none read
  bool write;
};

class LibtiffOutOfMemory : public QzrunImageFileTest,
                           public ::testing::WithParamInterface<AllocationCase> {
 protected:
  Outcome runFailing(long allocation, const std::vector<std::string>& words) {
    std::vector<std::string> command = {
        std::string("LD_PRELOAD=") + QZRUN_FAILALLOC,
        "QZTEST_FAIL_LIBTIFF_ALLOCATION=" + std::to_string(allocation),
        "QZTEST_ALLOCATION_COUNT_FILE=" + at("count"), "QZTEST_CRASH_FILE=" + at("crash"),
        qzrunPath};
    command.insert(command.end(), words.begin(), words.end());
    return run(command, "", "", "env");
  }
};

TEST_P(LibtiffOutOfMemory, IsSaidAsOutOfMemory) {
  if (qztest::underAddressSanitizer) {
    GTEST_SKIP() << "the sanitizer's allocator cannot have another preloaded before it";
  }
  const AllocationCase& c = GetParam();
  TiffFixture page = tiffOf(64, 48, 1, 16);
  page.rowsPerStrip = 16;
  page.compression = c.compression;
  writeLibraryTiff(at("in.tif"), {page});
  ASSERT_EQ(run({"{echo}", "in.tif", "-o", "in.npy"}).status, 0);
  const std::vector<std::string> words =
      c.write ? std::vector<std::string>{"{echo}", "in.npy", "-o", "out.tif"}
              : std::vector<std::string>{"{echo}", "in.tif", "-o", "out.npy"};
  const Outcome whole = runFailing(-1, words);
  ASSERT_EQ(whole.status, 0) << whole.err;
  const long allocations = std::stol(qzruntest::slurp(folder_ / "count"));
  ASSERT_GT(allocations, 0) << "libtiff made no allocation the hook saw";
  int failed = 0;
  for (long n = 0; n < allocations; ++n) {
    for (const char* name : {"out.tif", "out.npy", "crash"}) fs::remove(at(name));
    const Outcome outcome = runFailing(n, words);
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations));
    // libtiff gets by without some allocations; every failure it reports
    // is a lack of memory. After a few, libtiff 4.5 crashes inside its own
    // code, which no caller can prevent; a crash anywhere else is qzrun's.
    if (fs::exists(at("crash"))) {
      RecordProperty("libtiff_crash_at_allocation", static_cast<int>(n));
      continue;
    }
    if (outcome.status == 0) continue;
    ++failed;
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_TRUE(contains(outcome.err, "out of memory")) << outcome.err;
    EXPECT_FALSE(contains(outcome.err, "damaged") || contains(outcome.err, "not a TIFF"))
        << outcome.err;
    EXPECT_FALSE(fs::exists(at("out.tif")) || fs::exists(at("out.npy")));
  }
  EXPECT_GT(failed, 0);
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    left += entry.path().filename().string().find(".qzrun-") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(left, 0u) << "temporaries left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LibtiffOutOfMemory,
    ::testing::Values(AllocationCase{"UncompressedRead", COMPRESSION_NONE, false},
                      AllocationCase{"DeflateRead", COMPRESSION_ADOBE_DEFLATE, false},
                      AllocationCase{"Write", COMPRESSION_NONE, true}),
    qztest::RowName());

// PNG files qzrun writes with its threads sharing the deflating, in bands of
// about 256 KiB of filtered rows: rows of 8190 or 8191 bytes make bands of
// 32 rows. Heights of one row, a band less one, a band, a band and one, and
// 229 (a prime: 8 bands, the last one short, in rounds of a band a thread);
// 1, 2, 3 and more threads than there are cores. Each file is checked chunk
// by chunk (each CRC), its IDAT data inflated by zlib (which checks the
// Adler-32) into exactly the filtered rows made here from the samples, and
// read back by libpng into the samples.
struct BandCase {
  std::string name;
  std::uint32_t width;
  int colour;
  int depth;
  std::uint32_t height;
};

class PngBands : public QzrunImageFileTest, public ::testing::WithParamInterface<BandCase> {
 protected:
  static std::uint32_t chunkWord(const std::string& bytes, std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(bytes[at])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8) |
           static_cast<unsigned char>(bytes[at + 3]);
  }

  // The IDAT data of a PNG file, each chunk's CRC checked, IHDR first and
  // IEND last; empty, with a failure, if the chunks are not sound.
  static std::string idatOf(const std::string& file) {
    std::string data;
    EXPECT_EQ(file.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::size_t at = 8;
    std::string last;
    bool first = true;
    while (at + 12 <= file.size()) {
      const std::uint32_t length = chunkWord(file, at);
      if (length > file.size() - at - 12) break;
      const std::string type = file.substr(at + 4, 4);
      const auto* typed = reinterpret_cast<const Bytef*>(file.data() + at + 4);
      EXPECT_EQ(crc32(crc32(0, nullptr, 0), typed, length + 4), chunkWord(file, at + 8 + length))
          << type;
      if (first) {
        EXPECT_EQ(type, "IHDR");
      }
      first = false;
      if (type == "IDAT") data += file.substr(at + 8, length);
      last = type;
      at += 12 + length;
    }
    EXPECT_EQ(at, file.size());
    EXPECT_EQ(last, "IEND");
    return data;
  }

  // The rows libpng reads from path, untransformed; false if libpng fails.
  static bool readRows(const std::string& path, const BandCase& c, std::size_t rowBytes,
                       std::vector<unsigned char>* rows) {
    std::FILE* stream = std::fopen(path.c_str(), "rb");
    if (stream == nullptr) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
      png_destroy_read_struct(&png, &info, nullptr);
      std::fclose(stream);
      return false;
    }
    png_init_io(png, stream);
    png_read_info(png, info);
    const bool header =
        png_get_image_width(png, info) == c.width && png_get_image_height(png, info) == c.height &&
        png_get_bit_depth(png, info) == c.depth && png_get_color_type(png, info) == c.colour;
    for (std::uint32_t r = 0; header && r < c.height; ++r) {
      png_read_row(png, rows->data() + r * rowBytes, nullptr);
    }
    if (header) png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(stream);
    return header;
  }
};

TEST_P(PngBands, WritesOneZlibStreamOfTheFilteredRows) {
  const BandCase& c = GetParam();
  PngFixture f;
  f.width = c.width;
  f.height = c.height;
  f.colour = c.colour;
  f.depth = c.depth;
  const std::size_t rowBytes = qzimagetest::pngRowBytes(f);
  f.bytes.resize(rowBytes * c.height);
  // Samples that compress some, and differ from the row above.
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < f.bytes.size(); ++i) {
    state = state * 1103515245u + 12345u;
    f.bytes[i] = static_cast<unsigned char>((i % 97) + ((state >> 16) & 7));
  }
  writeLibraryPng(at("in.png"), f);
  // 16-bit rows unfiltered, 8-bit ones each less the row above (none above
  // the first), every row led by its filter type.
  std::string filtered;
  for (std::uint32_t r = 0; r < c.height; ++r) {
    filtered += static_cast<char>(c.depth == 8 ? 2 : 0);
    for (std::size_t i = 0; i < rowBytes; ++i) {
      const unsigned char above = c.depth == 8 && r > 0 ? f.bytes[(r - 1) * rowBytes + i] : 0;
      filtered += static_cast<char>(f.bytes[r * rowBytes + i] - above);
    }
  }
  for (const int threads : {1, 2, 3, 64}) {
    const std::string where = " with " + std::to_string(threads) + " threads";
    fs::remove(at("out.png"));
    const Outcome outcome =
        runBounded({"--threads", std::to_string(threads), "{echo}", "in.png", "-o", "out.png"});
    ASSERT_EQ(outcome.status, 0) << outcome.err << where;
    const std::string file = qzruntest::slurp(folder_ / "out.png");
    const std::string data = idatOf(file);
    std::string inflated(filtered.size() + 1, '\0');
    uLongf inflatedBytes = inflated.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &inflatedBytes,
                         reinterpret_cast<const Bytef*>(data.data()), data.size()),
              Z_OK)
        << where;
    inflated.resize(inflatedBytes);
    // With no row above, the first row reads the same unfiltered or less
    // the row above: libpng's own writer (one thread, one band) may take
    // either.
    std::string expected = filtered;
    if (c.depth == 8 && !inflated.empty() && inflated[0] == 0) expected[0] = 0;
    EXPECT_TRUE(inflated == expected) << where;
    std::vector<unsigned char> rows(rowBytes * c.height);
    EXPECT_TRUE(readRows(at("out.png"), c, rowBytes, &rows)) << "libpng rejected the file" << where;
    EXPECT_TRUE(rows == f.bytes) << where;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bands, PngBands,
    ::testing::Values(BandCase{"Gray8OneRow", 8191, PNG_COLOR_TYPE_GRAY, 8, 1},
                      BandCase{"Gray8BandLessOne", 8191, PNG_COLOR_TYPE_GRAY, 8, 31},
                      BandCase{"Gray8Band", 8191, PNG_COLOR_TYPE_GRAY, 8, 32},
                      BandCase{"Gray8BandAndOne", 8191, PNG_COLOR_TYPE_GRAY, 8, 33},
                      BandCase{"Gray8Prime", 8191, PNG_COLOR_TYPE_GRAY, 8, 229},
                      BandCase{"Gray16OneRow", 4095, PNG_COLOR_TYPE_GRAY, 16, 1},
                      BandCase{"Gray16BandLessOne", 4095, PNG_COLOR_TYPE_GRAY, 16, 31},
                      BandCase{"Gray16Band", 4095, PNG_COLOR_TYPE_GRAY, 16, 32},
                      BandCase{"Gray16BandAndOne", 4095, PNG_COLOR_TYPE_GRAY, 16, 33},
                      BandCase{"Gray16Prime", 4095, PNG_COLOR_TYPE_GRAY, 16, 229},
                      BandCase{"GrayAlpha8Prime", 4095, PNG_COLOR_TYPE_GRAY_ALPHA, 8, 229},
                      BandCase{"Rgb8BandAndOne", 2730, PNG_COLOR_TYPE_RGB, 8, 33},
                      BandCase{"Rgb16Prime", 1365, PNG_COLOR_TYPE_RGB, 16, 229},
                      BandCase{"Rgba8Prime", 2047, PNG_COLOR_TYPE_RGB_ALPHA, 8, 229},
                      BandCase{"Rgba16BandAndOne", 1023, PNG_COLOR_TYPE_RGB_ALPHA, 16, 33},
                      BandCase{"Rgba16Prime", 1023, PNG_COLOR_TYPE_RGB_ALPHA, 16, 229}),
    qztest::RowName());

}  // namespace
