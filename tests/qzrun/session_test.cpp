// qzrun with the project's own modules, end to end: pixquot on .npy files
// of every class gives what a direct call of the module gives, and a batch
// is one session in which the lookup-table caches live from line to line,
// never changing a result.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "arguments.h"
#include "moduletest.h"
#include "npy.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

struct QzrunRun {
  int status = -1;
  std::vector<nlohmann::json> lines;
};

// Runs qzrun --json with the words in folder, and parses its lines.
QzrunRun runQzrun(const fs::path& folder, const std::string& words) {
  const std::string command = "cd '" + folder.string() + "' && '" + QZRUN_EXECUTABLE + "' --json " +
                              words + " > out.jsonl 2> err.txt";
  const int raw = std::system(command.c_str());
  QzrunRun run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::ifstream out(folder / "out.jsonl");
  for (std::string line; std::getline(out, line);) run.lines.push_back(nlohmann::json::parse(line));
  return run;
}

class SessionTest : public qzruntest::ScratchTest {
 protected:
  SessionTest() : ScratchTest("qzrun_session") {}
};

// pixquot is built for 64-bit hosts alone.
#ifndef QZRUN_NO_PIXQUOT
// Dividend and divisor values every class can hold, a zero divisor among them.
qz::ArrayPtr operands(qzClassID classID, bool divisor) {
  const std::vector<double> dividends = {5, 7, 0, 1, 100, 3};
  const std::vector<double> divisors = {2, 2, 0, 0, 7, 1};
  const std::vector<double>& values = divisor ? divisors : dividends;
  qz::ArrayPtr array = qz::makeArray(classID, {2, 3});
  auto* bytes = static_cast<unsigned char*>(qzGetData(array.get()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    switch (classID) {
      case qzLOGICAL_CLASS: bytes[i] = v != 0; break;
      case qzDOUBLE_CLASS: qz::dataOf<double>(array.get())[i] = v; break;
      case qzSINGLE_CLASS: qz::dataOf<float>(array.get())[i] = static_cast<float>(v); break;
      case qzINT8_CLASS:
      case qzUINT8_CLASS: bytes[i] = static_cast<unsigned char>(v); break;
      case qzINT16_CLASS:
      case qzUINT16_CLASS:
        qz::dataOf<std::uint16_t>(array.get())[i] = static_cast<std::uint16_t>(v);
        break;
      default: qz::dataOf<std::uint32_t>(array.get())[i] = static_cast<std::uint32_t>(v); break;
    }
  }
  return array;
}

TEST_F(SessionTest, PixquotOnNpyFilesGivesWhatTheModuleGivesForEveryClass) {
  for (qzClassID classID :
       {qzLOGICAL_CLASS, qzDOUBLE_CLASS, qzSINGLE_CLASS, qzINT8_CLASS, qzUINT8_CLASS, qzINT16_CLASS,
        qzUINT16_CLASS, qzINT32_CLASS, qzUINT32_CLASS}) {
    const std::string name = qz::className(classID);
    qz::ArrayPtr a = operands(classID, false);
    qz::ArrayPtr b = operands(classID, true);
    qzrun::writeNpy((folder_ / "a.npy").string(), a.get());
    qzrun::writeNpy((folder_ / "b.npy").string(), b.get());
    const QzrunRun run = runQzrun(folder_, "pixquot a.npy b.npy -o c.npy");
    ASSERT_EQ(run.status, 0) << name;
    qz::ArrayPtr written = qzrun::readNpy((folder_ / "c.npy").string());

    qz::CallResult direct = qztest::callModule(qztest::sharedModule("pixquot"), {a.get(), b.get()});
    ASSERT_TRUE(qztest::succeeded(direct)) << name;
    EXPECT_EQ(qzGetClassID(written.get()), qzGetClassID(direct.result.get())) << name;
    EXPECT_EQ(qz::dimsOf(written.get()), qz::dimsOf(direct.result.get())) << name;
    EXPECT_EQ(std::memcmp(qzGetData(written.get()), qzGetData(direct.result.get()),
                          6 * qzGetElementSize(written.get())),
              0)
        << name;
  }
}

TEST_F(SessionTest, PixquotRefusalsExitWithStatusOne) {
  const QzrunRun mismatch = runQzrun(folder_, "pixquot 'uint8:[1 2]' 'uint16:[1 2]'");
  EXPECT_EQ(mismatch.status, 1);
  ASSERT_EQ(mismatch.lines.size(), 1u);
  EXPECT_EQ(mismatch.lines[0]["identifier"], "Fotrel:pixquot:classMismatch");
  const QzrunRun unsupported = runQzrun(folder_, "pixquot 'int64:[1 2]' 'int64:[1 2]'");
  EXPECT_EQ(unsupported.status, 1);
  EXPECT_EQ(unsupported.lines.at(0)["message"], "Unsupported data type.");
}

#if QZRUN_IMAGES
// A result of a class the output format cannot hold is refused before the
// call: logical divides to double, which PNG cannot hold and TIFF can.
TEST_F(SessionTest, PixquotResultAnImageCannotHoldIsRefusedBeforeTheCall) {
  const QzrunRun png = runQzrun(folder_, "pixquot 'logical:[1 0]' 'logical:[1 1]' -o out.png");
  EXPECT_EQ(png.status, 2);
  ASSERT_EQ(png.lines.size(), 1u);
  EXPECT_EQ(png.lines[0]["seconds"], nullptr) << "the module was called";
  EXPECT_NE(
      png.lines[0]["usage_error"].get<std::string>().find("the result of pixquot is double here"),
      std::string::npos)
      << png.lines[0];
  EXPECT_FALSE(fs::exists(folder_ / "out.png"));
  EXPECT_EQ(runQzrun(folder_, "pixquot 'logical:[1 0]' 'logical:[1 1]' -o out.tif").status, 0);
}
#endif  // QZRUN_IMAGES
#endif  // QZRUN_NO_PIXQUOT

#if QZRUN_IMAGES
// An image of distinct uint16 values, H x W (x 3), written by qzrun itself.
void writeNumberedImage(const fs::path& path, const std::vector<qzSize64>& dims) {
  qz::ArrayPtr array = qz::makeArray(qzUINT16_CLASS, dims);
  const qzSize64 count = qzGetNumberOfElements_w64(array.get());
  for (qzSize64 i = 0; i < count; ++i) {
    qz::dataOf<std::uint16_t>(array.get())[i] = static_cast<std::uint16_t>((i * 2654435761u) >> 7);
  }
  qzrun::writeResult(path.string(), array.get());
}

// A module that works element by element is handed its images transposed
// and its result written back so; a .npy output is never written that way.
// The image each call writes holds what the .npy output holds, for one and
// two images, RGB with a factor per channel, a converted and a chosen page,
// and a second image that is no image file (a .npy divisor, so neither is
// transposed).
TEST_F(SessionTest, ElementwiseCallsWriteImagesThatHoldTheirNpyResults) {
  writeNumberedImage(folder_ / "a.tif", {37, 53});
  writeNumberedImage(folder_ / "b.png", {37, 53});
  writeNumberedImage(folder_ / "rgb.tif", {19, 300, 3});
  qzrun::writeResult((folder_ / "b.npy").string(),
                     qzrun::loadArgument((folder_ / "b.png").string()).get());
  std::vector<std::string> calls = {
      "lutquot a.tif 3",
      "lutprod rgb.tif '[1.5 1 0.25]'",
      "lutcurve 'a.tif[0]' 1000 50000 0 65535 0.7",
  };
#ifndef QZRUN_NO_PIXQUOT
  calls.insert(calls.end(),
               {"pixquot a.tif b.png", "pixquot single:a.tif single:b.png", "pixquot b.png b.npy"});
#endif
  for (const std::string& call : calls) {
    SCOPED_TRACE(call);
    ASSERT_EQ(runQzrun(folder_, call + " -o out.npy").status, 0);
    const qz::ArrayPtr expected = qzrun::readNpy((folder_ / "out.npy").string());
    for (const std::string out : {"out.tif", "out.png"}) {
      if (out == "out.png" && qzGetClassID(expected.get()) != qzUINT16_CLASS) continue;
      const QzrunRun run = runQzrun(folder_, call + " -o " + out);
      ASSERT_EQ(run.status, 0) << out;
      ASSERT_EQ(run.lines.size(), 1u);
      // The line names the picture's size, as the .npy result has it.
      EXPECT_EQ(run.lines[0]["dims"].get<std::vector<qzSize64>>(), qz::dimsOf(expected.get()));
      const qz::ArrayPtr written = qzrun::loadArgument((folder_ / out).string());
      ASSERT_EQ(qz::dimsOf(written.get()), qz::dimsOf(expected.get())) << out;
      EXPECT_EQ(std::memcmp(qzGetData(written.get()), qzGetData(expected.get()),
                            qzGetNumberOfElements_w64(expected.get()) *
                                qz::elementSize(qzGetClassID(expected.get()))),
                0)
          << out;
    }
  }
}
#endif  // QZRUN_IMAGES

// One batch, the modules loaded once: repeated, changed, signed-zero and NaN
// factors, two modules side by side, a refused call in the middle.
TEST_F(SessionTest, ABatchKeepsTablesFromLineToLineWithoutChangingAResult) {
  std::ofstream(folder_ / "session.qzb")
      << "# a session\n"
         "lutquot uint16:[0 1 2 3 65535] 2 -o q1.npy\n"
         "lutquot uint16:[0 1 2 3 65535] 2 -o q2.npy\n"
         "lutquot uint16:[0 1 2 3 65535] 0 -o q3.npy\n"
         "lutquot uint16:[0 1 2 3 65535] -0 -o q4.npy\n"
         "lutquot int16:[1 2] 2\n"
         "lutprod uint16:[0 1 2 3 65535] 2 -o p1.npy\n"
         "lutquot uint16:[0 1 2 3 65535] nan -o q5.npy\n"
         "lutquot uint16:[0 1 2 3 65535] 2 -o q6.npy\n"
         "lutcurve uint16:[0 500 1000] 0 1000 0 100 1 -o c1.npy\n"
         "lutcurve uint16:[0 500 1000] 0 1000 0 100 2 -o c2.npy\n";
  const QzrunRun run = runQzrun(folder_, "--batch session.qzb");
  EXPECT_EQ(run.status, 1) << "one line was refused";
  ASSERT_EQ(run.lines.size(), 10u);
  EXPECT_EQ(run.lines[4]["ok"], false);
  EXPECT_EQ(run.lines[4]["message"], "\nUses only uint16 for now!!!\n ");

  const std::vector<std::pair<const char*, std::vector<std::uint16_t>>> expected = {
      {"q1.npy", {0, 1, 1, 2, 32768}},
      {"q2.npy", {0, 1, 1, 2, 32768}},
      {"q3.npy", {0, 65535, 65535, 65535, 65535}},
      {"q4.npy", {0, 0, 0, 0, 0}},
      {"p1.npy", {0, 2, 4, 6, 65535}},
      {"q5.npy", {0, 0, 0, 0, 0}},
      {"q6.npy", {0, 1, 1, 2, 32768}},
      {"c1.npy", {0, 50, 100}},
      {"c2.npy", {0, 25, 100}}};
  for (const auto& [file, values] : expected) {
    qz::ArrayPtr result = qzrun::readNpy((folder_ / file).string());
    EXPECT_EQ(qztest::valuesOf<std::uint16_t>(result.get()), values) << file;
  }
}

}  // namespace
