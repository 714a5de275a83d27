// Calls streamed from large TIFF files to a TIFF output a band of rows at a
// time, run through qzrun as a user runs them: heights at and around a whole
// number of bands, strips that cross the bands or lie out of order, two
// images, thread counts from one up. Every element of the output is checked
// against a value worked out from its index, and the file against the one
// the whole call writes (a class prefix makes the call whole), byte for
// byte. A call the stream would make differ from the whole one runs whole.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "image_fixtures.h"
#include "qzrun_fixture.h"
#include "rows.h"

namespace {

using qzruntest::Outcome;
using qzruntest::QzrunTest;
using qzruntest::slurp;
using qztest::operator<<;

namespace fs = std::filesystem;

// Rows of 2048 uint16 samples: 4 KiB, two a strip of the output, 1024 a
// band of 4 MiB.
constexpr std::uint32_t width = 2048;

// Neighbours differ and nothing repeats at a power of two, so a row moved,
// dropped or doubled shows.
std::uint16_t patternAt(std::uint64_t i) {
  return static_cast<std::uint16_t>((i * 7 + i / 251 + i / 65521) & 0xFFFF);
}

// An uncompressed uint16 TIFF of height rows, by libtiff, in strips of
// rowsPerStrip rows; with backwards, the strips lie in the file last first.
void writeImage(const std::string& path, std::uint32_t height, std::uint32_t rowsPerStrip,
                bool backwards, std::uint16_t (*value)(std::uint64_t)) {
  qzimagetest::TiffFixture f = qzimagetest::tiffOf(height, width, 1, 16);
  f.rowsPerStrip = rowsPerStrip;
  f.stripsBackwards = backwards;
  f.values.resize(std::size_t{height} * width);
  for (std::size_t i = 0; i < f.values.size(); ++i) f.values[i] = value(i);
  qzimagetest::writeLibraryTiff(path, {f});
}

// The samples of a one-page uint16 TIFF, row by row.
std::vector<std::uint16_t> samplesOf(const std::string& path) {
  std::vector<std::uint16_t> samples;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) return samples;
  std::uint32_t height = 0;
  std::uint32_t columns = 0;
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &columns);
  samples.resize(std::size_t{height} * columns);
  for (std::uint32_t row = 0; row < height; ++row) {
    if (TIFFReadScanline(t, samples.data() + std::size_t{row} * columns, row) != 1) {
      samples.clear();
      break;
    }
  }
  TIFFClose(t);
  return samples;
}

struct StreamedCase {
  const char* name;
  std::uint32_t height;
  std::uint32_t rowsPerStrip;  // of the input
  bool backwards;
  bool divided;  // pixquot by a second image of ones, else lutquot by 2
};

class Streamed : public QzrunTest, public ::testing::WithParamInterface<StreamedCase> {};

TEST_P(Streamed, WritesEveryElementAsTheWholeCallDoes) {
  const StreamedCase& c = GetParam();
  writeImage((folder_ / "in.tif").string(), c.height, c.rowsPerStrip, c.backwards, patternAt);
  std::vector<std::string> call = {"lutquot", "in.tif", "2"};
  if (c.divided) {
#ifdef QZRUN_NO_PIXQUOT
    GTEST_SKIP() << "pixquot is built for 64-bit hosts alone";
#endif
    writeImage((folder_ / "ones.tif").string(), c.height, 3, false,
               [](std::uint64_t) -> std::uint16_t { return 1; });
    call = {"pixquot", "in.tif", "ones.tif"};
  }
  // The whole call's file, its image read with a class prefix.
  std::vector<std::string> whole = call;
  whole[1] = "uint16:in.tif";
  whole.insert(whole.end(), {"-o", "whole.tif"});
  const Outcome reference = run(whole);
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string expectedFile = slurp(folder_ / "whole.tif");

  const std::vector<std::uint16_t> samples = samplesOf((folder_ / "whole.tif").string());
  ASSERT_EQ(samples.size(), std::size_t{c.height} * width);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::uint32_t v = patternAt(i);
    const std::uint32_t expected = c.divided ? v : (v + 1) / 2;
    if (samples[i] != expected && wrong++ < 3) {
      ADD_FAILURE() << "sample " << i << " is " << samples[i] << ", not " << expected;
    }
  }
  ASSERT_EQ(wrong, 0u);

  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (const int threads : {1, 3, cores + 3}) {
    std::vector<std::string> words = {"--threads", std::to_string(threads), "--json"};
    words.insert(words.end(), call.begin(), call.end());
    words.insert(words.end(), {"-o", "out.tif"});
    const Outcome outcome = run(words);
    const std::string where = " with " + std::to_string(threads) + " threads";
    ASSERT_EQ(outcome.status, 0) << outcome.err << where;
    EXPECT_NE(outcome.out.find("\"class\":\"uint16\",\"complex\":false,\"dims\":[" +
                               std::to_string(c.height) + "," + std::to_string(width) + "]"),
              std::string::npos)
        << outcome.out << where;
    EXPECT_TRUE(slurp(folder_ / "out.tif") == expectedFile) << "the files differ" << where;
    fs::remove(folder_ / "out.tif");
  }
}

// Bands of 1024 rows: one row short of three, exactly three, one row over;
// input strips of 7 rows, which end inside the bands, and strips out of
// order, each one a run of its own.
INSTANTIATE_TEST_SUITE_P(
    Qzrun, Streamed,
    ::testing::Values(StreamedCase{"OneRowShortOfThreeBands", 3071, 7, false, false},
                      StreamedCase{"ThreeBands", 3072, 1, false, false},
                      StreamedCase{"OneRowPastThreeBands", 3073, 7, false, false},
                      StreamedCase{"StripsLastFirst", 2600, 5, true, false},
                      StreamedCase{"TwoImages", 2049, 7, false, true}),
    qztest::RowName());

// A call the stream would change goes whole: its error is the whole call's,
// word for word, and the file that was at the output stays as it was.
TEST_F(QzrunTest, StreamedCallThatFailsRunsWholeAndKeepsTheOldOutput) {
  writeImage((folder_ / "in.tif").string(), 3000, 16, false, patternAt);
  write("out.tif", "the old output");
  const Outcome streamed = run({"--json", "lutquot", "in.tif", "[1;2]", "-o", "out.tif"});
  const Outcome whole = run({"--json", "lutquot", "uint16:in.tif", "[1;2]", "-o", "out.tif"});
  EXPECT_EQ(streamed.status, 1) << streamed.err;
  EXPECT_EQ(streamed.status, whole.status);
  // The lines differ only in the time the module took.
  const auto untimed = [](std::string line) {
    const std::size_t at = line.find("\"seconds\":");
    return at == std::string::npos ? line : line.erase(at, line.find(',', at) - at);
  };
  EXPECT_EQ(untimed(streamed.out), untimed(whole.out));
  EXPECT_EQ(streamed.err, whole.err);
  EXPECT_EQ(slurp(folder_ / "out.tif"), "the old output");
}

// The file at path holds lutquot by 2 of the pattern, height rows of it:
// the pattern's samples halved, halves rounded up.
void expectHalvedPattern(const std::string& path, std::uint32_t height) {
  const std::vector<std::uint16_t> samples = samplesOf(path);
  ASSERT_EQ(samples.size(), std::size_t{height} * width);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] != (patternAt(i) + 1u) / 2 && wrong++ < 3) ADD_FAILURE() << "sample " << i;
  }
  EXPECT_EQ(wrong, 0u);
}

// The output may be the input itself: every band is read before the new
// file takes the input's name.
TEST_F(QzrunTest, StreamedCallMayWriteOverItsOwnInput) {
  writeImage((folder_ / "in.tif").string(), 2100, 16, false, patternAt);
  const Outcome outcome = run({"lutquot", "in.tif", "2", "-o", "in.tif"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  expectHalvedPattern((folder_ / "in.tif").string(), 2100);
}

// Another program cuts the input short while the bands are read, at moments
// spread over the call: every run ends in the whole result or in a clean
// refusal that names the input (exit 2), and the file that was at the
// output stays as it was then, never a part of the new one.
TEST_F(QzrunTest, StreamedInputCutShortIsRefusedAndTheOldOutputKept) {
  writeImage((folder_ / "source.tif").string(), 3000, 16, false, patternAt);
  int refused = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::copy_file(folder_ / "source.tif", folder_ / "victim.tif",
                  fs::copy_options::overwrite_existing);
    write("out.tif", "the old output");
    const auto size = static_cast<off_t>(fs::file_size(folder_ / "victim.tif"));
    const std::string victim = (folder_ / "victim.tif").string();
    const pid_t cutter = fork();
    ASSERT_GE(cutter, 0);
    if (cutter == 0) {
      usleep(static_cast<useconds_t>((attempt % 8) * 3000));
      _exit(truncate(victim.c_str(), size / (2 + attempt % 3)) == 0 ? 0 : 1);
    }
    const Outcome outcome = run({"lutquot", "victim.tif", "2", "-o", "out.tif"});
    int status = 0;
    waitpid(cutter, &status, 0);
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    ASSERT_TRUE(outcome.status == 0 || outcome.status == 2) << outcome.status << outcome.err;
    if (outcome.status == 2) {
      ++refused;
      EXPECT_NE(outcome.err.find("argument 1, file 'victim.tif'"), std::string::npos)
          << outcome.err;
      EXPECT_EQ(slurp(folder_ / "out.tif"), "the old output");
      continue;
    }
    expectHalvedPattern((folder_ / "out.tif").string(), 3000);
  }
  // The cut lands before the last band is read in most runs.
  EXPECT_GT(refused, 0);
}

}  // namespace
