// qzrun as a new user meets it with the project's own modules: each
// module's help agrees with the argument count the module itself enforces,
// the usual mistakes get a hint after the module's unchanged text, file
// arguments convert to the class a module needs, and --json says which
// division path a pixquot call took.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "scratch.h"

namespace {

using qzruntest::contains;
using qzruntest::exitStatusOf;
using qzruntest::slurp;

namespace fs = std::filesystem;
using nlohmann::json;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class UsageTest : public qzruntest::ScratchTest {
 protected:
  UsageTest() : ScratchTest("qzrun_usage") {}

  // words are given to the shell as they are (quote what needs it).
  Outcome run(const std::string& words, const std::string& environment = "") {
    const std::string command = "cd '" + folder_.string() + "' && env -u QZ_MODULE_PATH " +
                                environment + " '" + QZRUN_EXECUTABLE + "' " + words +
                                " > stdout 2> stderr";
    Outcome outcome;
    outcome.status = exitStatusOf(std::system(command.c_str()));
    outcome.out = slurp(folder_ / "stdout");
    outcome.err = slurp(folder_ / "stderr");
    return outcome;
  }
};

std::vector<std::string> projectModules() {
#ifdef QZRUN_NO_PIXQUOT
  return {"lutquot", "lutprod", "lutcurve"};
#else
  return {"pixquot", "lutquot", "lutprod", "lutcurve"};
#endif
}

TEST_F(UsageTest, HelpAgreesWithTheArgumentsEachModuleTakes) {
  for (const std::string& name : projectModules()) {
    const fotrel::ModuleInfo* info = fotrel::findModuleInfo(name);
    ASSERT_NE(info, nullptr) << name;
    const std::string usage = fotrel::usageLine(*info);
    const Outcome help = run("help " + name);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: " + usage + "\n", 0), 0u) << help.out;
    EXPECT_TRUE(contains(help.out, "\nExample:\n  qzrun " + name + " ")) << help.out;
    EXPECT_EQ(run(name + " --help").out, help.out);

    // One argument fewer and one more than the usage line names: the
    // module's own count error, then the usage line.
    std::string fewer;
    for (std::size_t i = 1; i < info->arguments.size(); ++i) fewer += " 1";
    for (const std::string& words : {fewer, fewer + " 1 1"}) {
      const Outcome outcome = run(name + words);
      EXPECT_EQ(outcome.status, 1) << name << words;
      EXPECT_TRUE(contains(outcome.err, "\nusage: " + usage + "\n")) << outcome.err;
    }
    // The named count is accepted (the arguments' values are then judged).
    const Outcome exact = run(name + fewer + " 1");
    EXPECT_FALSE(contains(exact.err, "usage: ")) << name << ": " << exact.err;
  }
  const Outcome list = run("--list");
  for (const std::string& name : projectModules()) EXPECT_TRUE(contains(list.out, name + ".so"));
}

TEST_F(UsageTest, AnEightBitImageGetsAHintAndConvertsWithAPrefix) {
  ASSERT_EQ(run("lutprod 'uint16:[1 2; 3 4]' 100 -o raw.npy").status, 0);
  const std::string eightBit = "uint8:raw.npy";
  const Outcome refused = run("lutquot " + eightBit + " 2");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "error: lutquot: \nUses only uint16 for now!!!\n \n"
            "hint: input 1 is uint8; these modules map uint16 images: use uint16:raw.npy to "
            "convert\n");
  const Outcome asJson = run("--json lutquot " + eightBit + " 2");
  const json line = json::parse(asJson.out);
  EXPECT_EQ(line["message"], "\nUses only uint16 for now!!!\n ") << "the module's text unchanged";
  EXPECT_TRUE(contains(line["hint"].get<std::string>(), "use uint16:raw.npy"));

  // uint8 saturates 300 and 400 to 255, which halves to 128 (ties upward).
  const Outcome converted = run("lutquot uint16:" + eightBit + " 2");
  EXPECT_EQ(converted.status, 0) << converted.err;
  EXPECT_EQ(converted.out, "uint16 2x2:\n   50  100\n  128  128\n");
}

#ifndef QZRUN_NO_PIXQUOT
TEST_F(UsageTest, JsonSaysWhichDivisionPathAPixquotCallTook) {
  struct Row {
    std::string words;
    std::string environment;
    json division;
  };
  const std::vector<Row> rows = {
      {"pixquot 'uint16:[7 8]' 'uint16:[2 0]'", "", "ippiDiv_16u_C1RSfs"},
      {"pixquot 'single:[7 8]' 'single:[2 0]'", "", "ippiDiv_32f_C1R"},
      {"pixquot 'uint16:[7 8]' 'uint16:[2 0]'", "SPRAX_OFFER=none", "kernel"},
      {"pixquot 'uint8:[7 8]' 'uint8:[2 0]'", "SPRAX_OFFER=ippiDiv_16u_C1RSfs", "kernel"},
      {"pixquot 'int32:[7 8]' 'int32:[2 0]'", "", "kernel"},
      {"pixquot '[7 8]' '[2 0]'", "", "kernel"},
      {"pixquot 'uint16:[7 8]' 'uint16:[2 0 1]'", "", nullptr},
  };
  for (const Row& row : rows) {
    const Outcome outcome = run("--json " + row.words, row.environment);
    const json line = json::parse(outcome.out);
    EXPECT_EQ(line["division"], row.division) << row.environment << " " << row.words;
  }
  const json lookup = json::parse(run("--json lutquot 'uint16:[1 2]' 2").out);
  EXPECT_FALSE(lookup.contains("division")) << "only pixquot divides";
}

TEST_F(UsageTest, AScalarDivisorGetsARecipeThatWorks) {
  ASSERT_EQ(run("lutprod 'uint16:[1 2 3; 4 5 6]' 32 -o raw.npy").status, 0);
  const Outcome refused = run("pixquot raw.npy 16");
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(contains(refused.err,
                       "[Fotrel:pixquot:classMismatch]\nhint: pixquot divides two "
                       "arrays of one class and one size"))
      << refused.err;
  // The recipe the hint prints makes a divisor pixquot takes.
  const std::size_t start = refused.err.find("python3 -c");
  ASSERT_NE(start, std::string::npos) << refused.err;
  const std::string recipe = refused.err.substr(start, refused.err.find('\n', start) - start);
  if (std::system(("cd '" + folder_.string() + "' && " + recipe + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "NumPy is not installed";
  }
  const Outcome divided = run("pixquot raw.npy divisor.npy");
  EXPECT_EQ(divided.status, 0) << divided.err;
  EXPECT_EQ(divided.out, "uint16 2x3:\n   2   4   6\n   8  10  12\n");
}
#endif

}  // namespace
