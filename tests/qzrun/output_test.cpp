// What qzrun tells about a result: a result that was not written is a
// failure in the exit status and the JSON line, and never damages a file
// that was there; small results carry their values in the JSON line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "scratch.h"
#include "values.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qzruntest::operator<<;

using qzruntest::exitStatusOf;
using qzruntest::slurp;

struct Outcome {
  int status = -1;
  json line;  // the one JSON line
};

class QzrunOutputRunTest : public qzruntest::ScratchTest {
 protected:
  QzrunOutputRunTest() : ScratchTest("qzrun_output_run") {}

  void SetUp() override {
    ScratchTest::SetUp();
    fs::create_directories(folder_ / "work");
  }

  // Runs qzrun --json on the echo module in work/, after the shell words in
  // limits (a ulimit), with args after the module (single-quoted words).
  Outcome run(const std::string& args, const std::string& limits = "") const {
    const std::string command = "cd '" + (folder_ / "work").string() + "' && (" + limits +
                                " exec '" + QZRUN_EXECUTABLE + "' --json '" + QZRUN_ECHO_MODULE +
                                "' " + args + ") > ../out.jsonl 2> ../err.txt";
    Outcome result;
    result.status = exitStatusOf(std::system(command.c_str()));
    const std::string out = slurp(folder_ / "out.jsonl");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out << slurp(folder_ / "err.txt");
    if (!out.empty()) result.line = json::parse(out);
    return result;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_ / "work")) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
};

struct Unwritten {
  const char* name;
  std::string args;
  std::string limits;
  int status;
  bool called;            // the module ran before the write failed
  const char* usagePart;  // part of usage_error ("" for none)
};

class QzrunUnwrittenTest : public QzrunOutputRunTest,
                           public ::testing::WithParamInterface<Unwritten> {};

// The file that was at the output stays as it was, nothing is left beside
// it, and the JSON line says ok false with no output.
TEST_P(QzrunUnwrittenTest, IsAFailureThatKeepsTheOldFile) {
  const Unwritten& row = GetParam();
  std::ofstream(folder_ / "work" / "out.npy") << "precious";
  // 128 KB of data, beyond the file-size limit of the FileSizeLimit row.
  std::ofstream(folder_ / "work" / "big.npy", std::ios::binary) << qzruntest::npyFile(
      "{'descr': '|u1', 'fortran_order': False, 'shape': (131072,), }", std::string(131072, '\7'));
  fs::create_symlink("/dev/null", folder_ / "work" / "null.npy");
  const std::vector<std::string> before = names();

  const Outcome result = run(row.args, row.limits);
  EXPECT_EQ(result.status, row.status);
  EXPECT_EQ(result.line["ok"], false);
  EXPECT_EQ(result.line["status"], row.status);
  EXPECT_EQ(result.line["output"], nullptr);
  EXPECT_EQ(result.line["seconds"].is_number(), row.called) << result.line;
  const std::string usage = result.line["usage_error"].get<std::string>();
  if (std::string(row.usagePart).empty()) {
    EXPECT_EQ(usage, "");
  } else {
    EXPECT_NE(usage.find(row.usagePart), std::string::npos) << usage;
  }
  EXPECT_EQ(slurp(folder_ / "work" / "out.npy"), "precious");
  EXPECT_EQ(names(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Qzrun, QzrunUnwrittenTest,
    ::testing::Values(
        Unwritten{"FolderMissing", "1 -o no/such/out.npy", "", 2, false,
                  "output 'no/such/out.npy': cannot write: the folder 'no/such' does not exist"},
        Unwritten{"DeviceBehindALink", "1 -o null.npy", "", 2, false,
                  "output 'null.npy': cannot write: it is a character device"},
        // dash and bash count the limit in blocks of 512 or 1024 bytes.
        Unwritten{"FileSizeLimit", "big.npy -o out.npy", "ulimit -f 16;", 2, true,
                  "output 'out.npy': cannot write: File too large"},
        Unwritten{"ModuleError", "1 2 -o out.npy", "", 1, true, ""},
        Unwritten{"NoResult", "1 5 -o out.npy", "", 2, true, "returned no result"}),
    qzruntest::RowName());

struct Values {
  const char* name;
  std::string args;
  json values;  // null: no "values" key
};

class QzrunValuesTest : public QzrunOutputRunTest, public ::testing::WithParamInterface<Values> {};

TEST_P(QzrunValuesTest, CarriesTheValuesOfSmallResults) {
  const Values& row = GetParam();
  std::ofstream(folder_ / "work" / "complex.npy", std::ios::binary) << qzruntest::npyFile(
      "{'descr': '<c16', 'fortran_order': False, 'shape': (2,), }",
      qzruntest::bytesOf<double>({1.5, -2, 0, std::numeric_limits<double>::infinity()}));
  const Outcome result = run(row.args);
  ASSERT_EQ(result.status, 0) << result.line;
  if (row.values.is_null()) {
    EXPECT_FALSE(result.line.contains("values")) << result.line;
  } else {
    EXPECT_EQ(result.line["values"], row.values);
    // Numbers keep their sign and width: -0 stays -0, 2^64-1 stays exact.
    EXPECT_EQ(result.line["values"].dump(), row.values.dump());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Qzrun, QzrunValuesTest,
    ::testing::Values(Values{"Uint8", "'uint8:[255 2 0]'", json({255, 2, 0})},
                      Values{"Int8", "'int8:[-128;127]'", json({-128, 127})},
                      Values{"Uint64", "'uint64:18446744073709551615'",
                             json::parse("[18446744073709551615]")},
                      Values{"Logical", "'logical:[1 0]'", json({1, 0})},
                      Values{"Specials", "'[nan inf -inf -0 0.5]'",
                             json::parse(R"(["NaN","Inf","-Inf",-0.0,0.5])")},
                      Values{"SingleExactly", "'single:0.1'", json({static_cast<double>(0.1f)})},
                      Values{"Complex", "complex.npy", json::parse(R"([[1.5,-2.0],[0.0,"Inf"]])")},
                      Values{"StorageOrder", "'[1 2; 3 4]'", json({1.0, 3.0, 2.0, 4.0})},
                      Values{"Empty", "'[]'", json::array()},
                      Values{"TenInFull", "'[1 2 3 4 5 6 7 8 9 10]'",
                             json::parse("[1.0,2.0,3.0,4.0,5.0,6.0,7.0,8.0,9.0,10.0]")},
                      Values{"ElevenElided", "'[1 2 3 4 5 6 7 8 9 10 11]'", json()}),
    qzruntest::RowName());

}  // namespace
