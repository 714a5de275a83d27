// qzrun run as a user runs it: the JSON line of each call, and standard
// output and JSON that stay sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "npy.h"
#include "qzrun_fixture.h"
#include "values.h"

namespace {

using qzruntest::contains;
using qzruntest::Outcome;
using qzruntest::qzrunPath;
using qzruntest::QzrunTest;

namespace fs = std::filesystem;
using nlohmann::json;
using qzruntest::operator<<;
using qzruntest::sameValues;
using qzruntest::valuesOf;

// Together the two checks hold the output to a single line: it has one newline, and that newline
// is its last character, so a newline inside a text must arrive escaped. parse throws on malformed
// JSON, which fails the calling test.
json onlyLine(const std::string& out) {
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(out.back(), '\n');
  return json::parse(out);
}

TEST_F(QzrunTest, JsonDescribesASuccess) {
  const Outcome outcome = run({"--json", "{echo}", "uint8:[1 2;3 4]", "-o", "out.npy"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  const json line = onlyLine(outcome.out);
  EXPECT_EQ(line["module"], "qzecho");
  EXPECT_EQ(line["ok"], true);
  EXPECT_EQ(line["identifier"], "");
  EXPECT_EQ(line["message"], "");
  EXPECT_EQ(line["warnings"], json::array());
  EXPECT_EQ(line["class"], "uint8");
  EXPECT_EQ(line["dims"], json({2, 2}));
  EXPECT_EQ(line["output"], "out.npy");
  // The value differs from run to run, so the check stops at its type.
  EXPECT_TRUE(line["seconds"].is_number()) << "the module call is timed";
  EXPECT_TRUE(fs::exists(folder_ / "out.npy"));
}

TEST_F(QzrunTest, JsonCarriesTheModuleTextsExactly) {
  const Outcome warned = run({"--json", "{echo}", "single:[1 2 3]", "1"});
  EXPECT_EQ(warned.status, 0);
  EXPECT_EQ(warned.err, "") << "with --json the texts go to the JSON line alone";
  const json ok = onlyLine(warned.out);
  // The echo module warns twice when its second argument is 1 and fails when it is 2. The newline,
  // quotes and tab must survive parsing unchanged, while onlyLine has already shown that the raw
  // output stayed on one line.
  EXPECT_EQ(ok["warnings"], json({"first line\nsecond \"line\"", "tab\there"}));
  EXPECT_EQ(ok["class"], "single");
  EXPECT_EQ(ok["dims"], json({1, 3}));
  // Without -o there is no file to name, and the key then holds null, not an empty string.
  EXPECT_EQ(ok["output"], nullptr);

  const Outcome failed = run({"--json", "{echo}", "1", "2"});
  EXPECT_EQ(failed.status, 1);
  const json error = onlyLine(failed.out);
  EXPECT_EQ(error["ok"], false);
  EXPECT_EQ(error["identifier"], "qzecho:failed");
  EXPECT_EQ(error["message"], "Echo failed:\n\"as asked\"");
  EXPECT_EQ(error["output"], nullptr);
}

TEST_F(QzrunTest, JsonReportsAUsageErrorOfACall) {
  const Outcome outcome = run({"--json", "nosuchmodule", "1"});
  EXPECT_EQ(outcome.status, 2);
  const json line = onlyLine(outcome.out);
  EXPECT_EQ(line["module"], "nosuchmodule");
  EXPECT_EQ(line["ok"], false);
  EXPECT_EQ(line["status"], 2);
  EXPECT_TRUE(contains(line["usage_error"].get<std::string>(), "not found"));
  EXPECT_EQ(line["seconds"], nullptr) << "no module was called";
  // Unlike a module's warnings, a usage error also goes to standard error under --json.
  EXPECT_TRUE(contains(outcome.err, "qzrun: module 'nosuchmodule' not found"));
}

// ---- standard output and JSON that must stay sound ----

TEST_F(QzrunTest, AFailedWriteToStandardOutputIsAFailure) {
  for (const std::vector<std::string>& words : {std::vector<std::string>{"--json", "{echo}", "1"},
                                                {"{echo}", "[1 2; 3 4]"},
                                                {"--help"},
                                                {"--list"}}) {
    // /dev/full opens normally but fails each write for lack of space. Short output can sit in a
    // buffer until it is flushed, so the failure may surface only after the module has succeeded;
    // the status must be 2 all the same.
    const Outcome outcome = run(words, "", "", qzrunPath, "/dev/full");
    EXPECT_EQ(outcome.status, 2) << words.front();
    EXPECT_TRUE(contains(outcome.err, "cannot write to standard output")) << outcome.err;
  }
}

TEST_F(QzrunTest, JsonStaysValidForNamesThatAreNotUtf8) {
  const Outcome written = run({"--json", "{echo}", "1", "-o", "\xff\xfe.npy"});
  EXPECT_EQ(written.status, 0) << written.err;
  // Neither 0xFF nor 0xFE can occur in UTF-8, so each one becomes U+FFFD, encoded as EF BF BD: two
  // bad bytes give two replacement characters.
  EXPECT_EQ(onlyLine(written.out)["output"], "\xEF\xBF\xBD\xEF\xBF\xBD.npy");
  const Outcome missing = run({"--json", "{echo}", "caf\xe9.npy"});
  EXPECT_EQ(missing.status, 2);
  // 0xE9 would open a three-byte sequence, but the '.' after it cannot continue one, so that byte
  // alone is replaced and the extension stays whole.
  EXPECT_TRUE(contains(onlyLine(missing.out)["usage_error"].get<std::string>(),
                       "file 'caf\xEF\xBF\xBD.npy'"));
}

TEST_F(QzrunTest, OptionsFollowTheArguments) {
  const Outcome outcome = run({"{echo}", "-o", "out.npy", "int8:[1 2]", "--json"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(onlyLine(outcome.out)["output"], "out.npy");
  // Reading the file back shows that out.npy was taken as the value of -o and int8:[1 2] as the
  // input of the module.
  EXPECT_TRUE(sameValues(valuesOf(qzrun::readNpy((folder_ / "out.npy").string()).get()), {1, 2}));
}

}  // namespace
