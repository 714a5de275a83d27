// qzrun run as a user runs it on image files that are not what they seem
// while it reads them: a file another program shortens meanwhile, a pipe
// named like an image; and the map form over every page of a stack.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "npy.h"
#include "qzrun_fixture.h"
#include "values.h"

namespace {

using qzimagetest::TiffFixture;
using qzimagetest::tiffOf;
using qzimagetest::tiffValues;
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

}  // namespace
