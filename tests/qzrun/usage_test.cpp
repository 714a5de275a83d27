// qzrun as a new user meets it with the project's own modules: each
// module's help agrees with the argument count the module itself enforces,
// the usual mistakes get a hint after the module's unchanged text, file
// arguments convert to the class a module needs, and --json says which
// division path a pixquot call took.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "command.h"
#include "help.h"
#include "missing.h"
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

// The modules of this build, from the build's one list.
std::vector<std::string> projectModules() {
  std::vector<std::string> names;
  std::stringstream list(QZRUN_MODULES);
  for (std::string name; std::getline(list, name, ',');) names.push_back(name);
  return names;
}

std::string sourceFile(const std::string& relative) {
  return slurp(fs::path(QZRUN_SOURCE_DIR) / relative);
}

// The part of text from the first line holding start up to the next line
// holding end (or the end of the text).
std::string sectionOf(const std::string& text, const std::string& start, const std::string& end) {
  const std::size_t from = text.find(start);
  if (from == std::string::npos) return "";
  const std::size_t to = text.find(end, from + start.size());
  return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// A module of the build without a catalog row would have no help, hints or
// result class; a row without a module is help for nothing.
TEST(CatalogTest, HasOneRowForEachModuleOfTheBuild) {
  const std::vector<std::string> built = projectModules();
  ASSERT_FALSE(built.empty());
  for (const std::string& name : built) {
    EXPECT_NE(fotrel::findModuleInfo(name), nullptr) << name << " has no catalog row";
  }
  for (const fotrel::ModuleInfo& info : fotrel::moduleCatalog()) {
#ifdef QZRUN_NO_PIXQUOT
    if (std::string(info.name) == "pixquot") continue;
#endif
    EXPECT_NE(std::find(built.begin(), built.end(), info.name), built.end())
        << info.name << " is in the catalog but not built";
  }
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
  // The recipe the hint prints, run as printed, makes a divisor pixquot takes.
  const std::string lead = "Make a filled divisor of input 1's size and class, e.g.\n  ";
  const std::size_t start = refused.err.find(lead);
  ASSERT_NE(start, std::string::npos) << refused.err;
  const std::size_t from = start + lead.size();
  const std::string recipe = refused.err.substr(from, refused.err.find('\n', from) - from);
  const int status = exitStatusOf(
      std::system(("cd '" + folder_.string() + "' && " + recipe + " >said 2>&1").c_str()));
  if (status != 0) {
    const std::string said = slurp(folder_ / "said");
    if (contains(said, "No module named 'numpy'")) {
      QZ_SKIP_FOR_MISSING("NumPy for the recipe's interpreter (" + recipe + ")");
    }
    FAIL() << recipe << ": status " << status << "\n" << said;
  }
  const Outcome divided = run("pixquot raw.npy divisor.npy");
  EXPECT_EQ(divided.status, 0) << divided.err;
  EXPECT_EQ(divided.out, "uint16 2x3:\n  2   4   6\n  8  10  12\n");
}
#endif

}  // namespace

namespace {

// The keys of every JSON line in text, in the order first seen.
void collectKeys(const std::string& text, std::vector<std::string>& keys) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(line);
    for (const auto& item : parsed.items()) {
      if (std::find(keys.begin(), keys.end(), item.key()) == keys.end()) {
        keys.push_back(item.key());
      }
    }
  }
}

// Whether word stands in text as a word of its own (not inside usage_error).
bool hasWord(const std::string& text, const std::string& word) {
  const auto isWordChar = [](char c) {
    return std::islower(static_cast<unsigned char>(c)) || c == '_';
  };
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool before = at > 0 && isWordChar(text[at - 1]);
    const bool after = at + word.size() < text.size() && isWordChar(text[at + word.size()]);
    if (!before && !after) return true;
  }
  return false;
}

// The `words` in backticks of a text.
std::vector<std::string> backticked(const std::string& text) {
  std::vector<std::string> words;
  for (std::size_t open = text.find('`'); open != std::string::npos;) {
    const std::size_t close = text.find('`', open + 1);
    if (close == std::string::npos) break;
    words.push_back(text.substr(open + 1, close - open - 1));
    open = text.find('`', close + 1);
  }
  return words;
}

}  // namespace

// The keys a user reads in --help, the man page and the manual are the keys
// qzrun writes: a batch line of a pixquot call with a small result (line,
// values, division), a refused call and a map run (input).
TEST_F(UsageTest, JsonKeysInHelpManPageAndManualAreTheOnesWritten) {
  // Keys are collected in the order first seen: the first line has all but
  // division (pixquot's, where it is built) and input (map's), which come last.
  std::ofstream(folder_ / "calls.qzb") << "lutquot 'uint16:[1 2; 3 4]' 2\n"
                                          "pixquot 'uint16:[7 8]' 'uint16:[2 0]'\n"
                                          "lutquot 'uint8:[1 2]' 2\n";
  std::vector<std::string> keys;
  collectKeys(run("--json --batch calls.qzb").out, keys);
  ASSERT_EQ(run("lutprod 'uint16:[1 2]' 2 -o a.npy").status, 0);
  collectKeys(run("--json map lutquot '*.npy' 2").out, keys);
  ASSERT_TRUE(std::find(keys.begin(), keys.end(), "complex") != keys.end());

  const std::string help = sectionOf(run("--help").out, "  --json ", "  --batch ");
  const std::string manPage = sectionOf(slurp(QZRUN_MAN_PAGE), ".B \\-\\-json", ".TP");
  const std::string manual =
      sectionOf(sourceFile("doc/qzrun.md"), "The keys, in the order they appear:", "\n\n");
  ASSERT_FALSE(help.empty());
  ASSERT_FALSE(manPage.empty());
  ASSERT_FALSE(manual.empty());
  for (const std::string& key : keys) {
    EXPECT_TRUE(hasWord(help, key)) << key << " not in --help";
    EXPECT_TRUE(hasWord(manPage, key)) << key << " not in qzrun.1";
  }
  // The manual names each key in backticks, in the order a line has them.
  std::vector<std::string> listed;
  for (const std::string& word : backticked(manual)) {
    if (std::find(keys.begin(), keys.end(), word) != keys.end()) listed.push_back(word);
  }
  std::vector<std::string> ordered = keys;
  std::stable_partition(ordered.begin(), ordered.end(),
                        [](const std::string& key) { return key != "input"; });
  EXPECT_EQ(listed, ordered);
}

// An option as the man page writes it: each '-' escaped.
std::string troff(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

// The options a text lists: the first word of each line that starts with
// one of the starts and then a '-' ("- `--sync" in the manual, ".BI \-o" in
// the man page), without the marks around it.
std::vector<std::string> listedOptions(const std::string& text,
                                       const std::vector<std::string>& starts) {
  std::vector<std::string> names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    for (const std::string& start : starts) {
      if (line.rfind(start, 0) != 0 || line.size() <= start.size() ||
          (line[start.size()] != '-' && line[start.size()] != '\\')) {
        continue;
      }
      std::string name;
      for (std::size_t i = start.size(); i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\') continue;
        if (c != '-' && !std::isalnum(static_cast<unsigned char>(c))) break;
        name += c;
      }
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// --help is made from the table of options; the man page and the manual
// list the same options, no more and no fewer, each with the value the
// table gives it, and the map form's usage line as help prints it.
TEST_F(UsageTest, HelpManPageAndManualListTheOptionsOfTheTable) {
  const std::string help = run("--help").out + run("help map").out;
  const std::string manPage = slurp(QZRUN_MAN_PAGE);
  const std::string manual = sourceFile("doc/qzrun.md");
  const std::string manOptions = sectionOf(manPage, ".SH OPTIONS", ".SH EXIT STATUS");
  const std::string manualOptions = sectionOf(manual, "## Options and environment", "\n## ") +
                                    sectionOf(manual, "## map: folders of images", "\n## ");
  ASSERT_FALSE(manOptions.empty());
  ASSERT_FALSE(manualOptions.empty());

  std::vector<std::string> names;
  for (const qzrun::OptionInfo& row : qzrun::optionTable()) {
    names.emplace_back(row.name);
    const std::string value = row.value != nullptr ? std::string(" ") + row.value : "";
    EXPECT_TRUE(contains(help, "\n  " + std::string(row.name) + value)) << row.name;
    const std::string man = row.value != nullptr ? ".BI " + troff(row.name) + " \"" + value + "\""
                                                 : ".B " + troff(row.name) + "\n";
    EXPECT_TRUE(contains(manOptions, "\n" + man)) << man << " not in qzrun.1";
    EXPECT_TRUE(contains(manualOptions, "- `" + std::string(row.name) + value))
        << row.name << value << " not in qzrun.md";
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(listedOptions(manOptions, {".B ", ".BI "}), names) << "qzrun.1 lists other options";
  EXPECT_EQ(listedOptions(manualOptions, {"- `"}), names) << "qzrun.md lists other options";

  const std::string usage = "qzrun [OPTION ...] " + qzrun::mapUsage();
  EXPECT_TRUE(contains(manual, "    " + usage + "\n")) << usage;
  for (const qzrun::OptionInfo& row : qzrun::optionTable()) {
    if (row.places != qzrun::ofMapOnly) continue;
    EXPECT_TRUE(contains(sectionOf(manPage, ".SH SYNOPSIS", ".SH DESCRIPTION"),
                         "[\\fB" + troff(row.name) + "\\fR"))
        << row.name << " not in the man page's synopsis";
  }
}

// Each row's formula and messages are printed by qzrun help and written in
// the pages the build makes from the descriptions, word for word; the
// manual copies none of them, so none can drift from the code.
TEST_F(UsageTest, HelpAndMadePagesGiveEachModulesFormulaAndMessages) {
  const std::string manual = sourceFile("doc/modules.md");
  const std::string reference = slurp(QZRUN_MODULES_REFERENCE);
  const std::string manPage = slurp(QZRUN_MAN_PAGE);
  ASSERT_FALSE(reference.empty());
  for (const fotrel::ModuleInfo& info : fotrel::moduleCatalog()) {
    const Outcome help = run(std::string("help ") + info.name);
    std::string indented = "  ";
    for (const char c : info.formula)
      indented += c == '\n' ? std::string("\n  ") : std::string(1, c);
    EXPECT_TRUE(contains(help.out, "\nFormula:\n" + indented + "\n")) << help.out;
    EXPECT_TRUE(contains(help.out, std::string("Result class: ") + info.resultClass.words));
    EXPECT_TRUE(contains(reference, "```\n" + info.formula + "\n```")) << info.name;
    EXPECT_TRUE(contains(reference, "```\n" + fotrel::usageLine(info) + "\n```")) << info.name;
    EXPECT_FALSE(contains(manual, info.formula)) << info.name << "'s formula copied by hand";
    EXPECT_TRUE(contains(manPage, std::string(".B ") + info.name + "\n")) << info.name;
    for (const fotrel::MessageInfo& message : info.messages) {
      const std::string words = fotrel::quotedText(message.text);
      EXPECT_TRUE(contains(help.out, "    " + fotrel::messageWords(message) + "\n"))
          << info.name << ": " << words;
      EXPECT_TRUE(contains(reference, "`" + words + "`")) << info.name << ": " << words;
      if (*message.identifier != '\0') {
        EXPECT_TRUE(contains(reference, std::string("`") + message.identifier + "`"));
      }
    }
  }
  EXPECT_TRUE(contains(run("help lutcurve").out, "truncated"));
}

// A message with a line feed reads as the module passes it, escaped, so
// that help shows where the text starts and ends.
TEST(CatalogTest, QuotesMessagesAsTheModulesPassThem) {
  EXPECT_EQ(fotrel::quotedText("\nUses only uint16 for now!!!\n "),
            "\"\\nUses only uint16 for now!!!\\n \"");
  EXPECT_EQ(fotrel::quotedText("a \"b\" \\ c"), "\"a \\\"b\\\" \\\\ c\"");
  EXPECT_EQ(fotrel::messageWords({"", "Fotrel:x:y", "Too few inputs.", false, fotrel::Hint::none}),
            "Fotrel:x:y \"Too few inputs.\"");
}

// The formulas as help states them, worked by hand, against what the
// modules compute: where truncation and rounding differ, halves, zero
// divisors, saturation and both division paths.
TEST_F(UsageTest, ModulesComputeTheFormulasTheirHelpStates) {
  struct Row {
    std::string words;
    std::string environment;
    std::string summary;
  };
  std::vector<Row> rows = {
      // 10/3 = 3.33 and 20/3 = 6.67: truncated to 3 and 6.
      {"lutcurve 'uint16:[0 1 2 3 4]' 0 3 0 10 1", "", "uint16 1x5: 0 3 6 10 10"},
      // sqrt(1/4) * 1000 = 500; sqrt(3/4) * 1000 = 866.03 gives 866.
      {"lutcurve 'uint16:[1 3]' 0 4 0 1000 0.5", "", "uint16 1x2: 500 866"},
      {"lutcurve 'uint16:[5 7]' nan 10 100 200 1", "", "uint16 1x2: 0 0"},
      {"lutquot 'uint16:[5 7 1 65535]' 2", "", "uint16 1x4: 3 4 1 32768"},
      {"lutquot 'uint16:[0 5]' 0", "", "uint16 1x2: 0 65535"},
      {"lutquot 'uint16:[5]' -1", "", "uint16 1x1: 0"},
      {"lutprod 'uint16:[3 40000]' 1.5", "", "uint16 1x2: 5 60000"},
      {"lutprod 'uint16:[40000]' 2", "", "uint16 1x1: 65535"},
  };
#ifndef QZRUN_NO_PIXQUOT
  rows.insert(rows.end(),
              {
                  {"pixquot 'uint16:[7 5 9 0]' 'uint16:[2 2 0 0]'", "SPRAX_OFFER=none",
                   "uint16 1x4: 4 3 65535 0"},
                  // The wrapper's path: 5/2 to even.
                  {"pixquot 'uint16:[7 5 9 0]' 'uint16:[2 2 0 0]'", "", "uint16 1x4: 4 2 65535 0"},
                  {"pixquot 'int8:[-7 -9 5]' 'int8:[2 0 0]'", "", "int8 1x3: -4 -128 127"},
                  {"pixquot 'logical:[1 0]' 'logical:[0 0]'", "", "double 1x2: inf nan"},
              });
#endif
  for (const Row& row : rows) {
    const Outcome outcome = run(row.words, row.environment);
    EXPECT_EQ(outcome.status, 0) << row.words << ": " << outcome.err;
    EXPECT_EQ(outcome.out, row.summary + "\n") << row.environment << " " << row.words;
  }
}

TEST_F(UsageTest, MapMisspellingsAndExpandedPatternsGetUsefulHelp) {
  const Outcome mapHelp = run("help map");
  EXPECT_EQ(mapHelp.status, 0);
  EXPECT_EQ(mapHelp.out.rfind("Usage: qzrun [OPTION ...] map [-j N]", 0), 0u) << mapHelp.out;
  EXPECT_EQ(run("map --help").out, mapHelp.out);
  EXPECT_EQ(run("map lutquot --help").out, mapHelp.out);

  const Outcome misspelt = run("lutqout 'uint16:[1 2]' 2");
  EXPECT_EQ(misspelt.status, 2);
  EXPECT_TRUE(contains(misspelt.err, "did you mean lutquot?")) << misspelt.err;
  EXPECT_TRUE(contains(misspelt.err, "qzrun --list")) << misspelt.err;
  EXPECT_TRUE(contains(run("help lutqout").out, "Did you mean lutquot?"));
  EXPECT_FALSE(contains(run("nothinglike 1").err, "did you mean"));

  // What a shell hands over for an unquoted *.npy.
  ASSERT_EQ(run("lutprod 'uint16:[1 2]' 2 -o a.npy").status, 0);
  ASSERT_EQ(run("lutprod 'uint16:[1 2]' 3 -o b.npy").status, 0);
  const Outcome expanded = run("map lutquot a.npy b.npy 2 -o 'out/{stem}.npy'");
  EXPECT_EQ(expanded.status, 2);
  EXPECT_TRUE(contains(expanded.err, "was given 2 files ('a.npy', 'b.npy')")) << expanded.err;
  EXPECT_TRUE(contains(expanded.err, "quote it")) << expanded.err;
}
