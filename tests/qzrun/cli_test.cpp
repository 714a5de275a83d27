// qzrun's command line taken directly: batch-line words, matrices rejoined,
// options after MODULE, the map form's shards and output names, and the
// hints after a module's refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "command.h"
#include "convert.h"
#include "hints.h"
#include "mapcommand.h"
#include "qzembed/embedding.h"
#include "usage_error.h"
#include "values.h"
#include "workers/pool.h"

namespace {

using qztest::operator<<;

using Words = std::vector<std::string>;

// One batch line as typed, and the words it must be cut into. The quotes and escapes in the line
// are gone from the words.
struct SplitCase {
  const char* name;
  std::string line;
  Words words;
};

class SplitLineTest : public ::testing::TestWithParam<SplitCase> {};

// The whole list is compared, so an empty word that is lost or a word too many fails as surely as
// a wrong cut.
TEST_P(SplitLineTest, CutsWhereTheUserMeant) {
  EXPECT_EQ(qzrun::splitLine(GetParam().line), GetParam().words);
}

// A bracket opens a matrix at the start of a word or after a class prefix, as in uint16:[1, but
// not in the middle of a name such as scan.tif[2] and not when it was quoted. The pieces of a
// matrix are joined by one blank, so the two blanks in [1  2] become one. A matrix that is never
// closed still gathers its pieces up to the next option or the next opening bracket, so that [1 2
// -o out.npy keeps its -o. A minus before a number, or even --3], does not count as an option
// there.
INSTANTIATE_TEST_SUITE_P(
    Cli, SplitLineTest,
    ::testing::Values(
        SplitCase{"Blanks", "  m  a.npy\t2 ", {"m", "a.npy", "2"}},
        SplitCase{"MatrixKeptWhole", "m [1 2; 3 4] -o x.npy", {"m", "[1 2; 3 4]", "-o", "x.npy"}},
        SplitCase{"PrefixedMatrix", "m uint16:[1  2] 3", {"m", "uint16:[1 2]", "3"}},
        SplitCase{"SingleQuotes", "m 'my image.png' x", {"m", "my image.png", "x"}},
        SplitCase{"DoubleQuotesWithEscapes", R"(m "a \"b\" \\c" d)", {"m", R"(a "b" \c)", "d"}},
        SplitCase{"QuotesInsideAWord", "m uint16:'my image.png'", {"m", "uint16:my image.png"}},
        SplitCase{"EmptyQuotes", "m '' x", {"m", "", "x"}},
        SplitCase{"QuotedBracketIsNotJoined", "m '[1' 2]", {"m", "[1", "2]"}},
        SplitCase{
            "UnclosedMatrixStopsAtAnOption", "m [1 2 -o out.npy", {"m", "[1 2", "-o", "out.npy"}},
        SplitCase{"UnclosedMatrixStopsAtTheNextMatrix", "m [1 2 [3 4]", {"m", "[1 2", "[3 4]"}},
        SplitCase{"NegativeNumbersInAMatrix", "m [1 -2 --3]", {"m", "[1 -2 --3]"}},
        SplitCase{"PageSelectorIsLeftAlone", "m scan.tif[2] 3", {"m", "scan.tif[2]", "3"}}),
    qzruntest::RowName());

TEST(SplitLine, RefusesAnUnclosedQuote) {
  // In the last line the backslash escapes the second double quote, so that quote is part of the
  // word and nothing closes the first one.
  for (const char* line : {"m 'a b", "m \"a b", R"(m "a\")"}) {
    EXPECT_THROW(qzrun::splitLine(line), qzrun::UsageError) << line;
  }
}

// quoteWord and splitLine must stay inverses: a change to the quoting rules of one needs the same
// change in the other. Each word here strains a rule. The empty one would vanish between blanks if
// it were written bare, the one with a blank would become two, and the ones holding a quote or a
// backslash need an escape or the other kind of quote.
TEST(QuoteWord, SplitLineGivesEveryWordBack) {
  const Words words = {"plain", "my image.png", "it's", R"(say "hi")", R"(back\slash)",
                       "",      "[1 2",         "-o",   "#hash"};
  std::string line;
  for (const std::string& word : words) line += qzrun::quoteWord(word) + " ";
  EXPECT_EQ(qzrun::splitLine(line), words);
}

// Words as a shell hands them over, already cut at blanks and stripped of quotes, and the same
// words after the matrices are put back together.
struct JoinCase {
  const char* name;
  Words words;
  Words joined;
};

class JoinBracketsTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinBracketsTest, RejoinsOnlyClosedMatrices) {
  EXPECT_EQ(qzrun::joinBrackets(GetParam().words), GetParam().joined);
}

// The pieces [1 and 2; and 3 and 4] become one word, [1 2; 3 4], because the last one closes the
// bracket. Without a closing bracket the words stay exactly as they came, unlike in splitLine,
// which joins the pieces of an unclosed matrix. An opening bracket or an option such as -o ends
// the search, so a later 2] cannot reach back over it, while -2] is a number and is joined.
INSTANTIATE_TEST_SUITE_P(
    Cli, JoinBracketsTest,
    ::testing::Values(
        JoinCase{"CutByTheShell", {"m", "[1", "2;", "3", "4]", "x"}, {"m", "[1 2; 3 4]", "x"}},
        JoinCase{"NextArgumentNeverMerged", {"m", "[1 2", "[3 4]"}, {"m", "[1 2", "[3 4]"}},
        JoinCase{"NeverClosed", {"m", "[1", "2", "3"}, {"m", "[1", "2", "3"}},
        JoinCase{"OptionEndsTheRun", {"m", "[1", "-o", "2]"}, {"m", "[1", "-o", "2]"}},
        JoinCase{"NegativeElement", {"m", "[1", "-2]"}, {"m", "[1 -2]"}}),
    qzruntest::RowName());

// A word with a leading minus is an input when it reads as a number, infinity included, and an
// option otherwise. That is why -5, -inf and -0.5 land among the arguments, in the order given,
// while an unknown --frobnicate is refused.
TEST(ParseCall, TakesOptionsAnywhereAfterTheModule) {
  const qzrun::CallSpec call =
      qzrun::parseCall({"m", "-o", "out.npy", "-5", "--json", "-inf", "--nargout=0", "-0.5"}, 1);
  EXPECT_EQ(call.module, "m");
  EXPECT_EQ(call.arguments, (Words{"-5", "-inf", "-0.5"}));
  EXPECT_EQ(call.output, "out.npy");
  EXPECT_TRUE(call.json);
  EXPECT_EQ(call.numResults, 0);
  EXPECT_TRUE(qzrun::parseCall({"m", "1", "--help"}, 1).help);
  EXPECT_THROW(qzrun::parseCall({"m", "1", "--frobnicate"}, 1), qzrun::UsageError);
  // -o as the last word has no file name after it, which must be refused instead of read past the
  // end.
  EXPECT_THROW(qzrun::parseCall({"m", "1", "-o"}, 1), qzrun::UsageError);
  // "--" ends the options: every word after it is an input argument.
  const qzrun::CallSpec ended = qzrun::parseCall({"m", "1", "--", "-o", "x", "--json", "--"}, 1);
  // Only the first -- is taken away. The second comes after the end of the options and so is an
  // input like the others.
  EXPECT_EQ(ended.arguments, (Words{"1", "-o", "x", "--json", "--"}));
  EXPECT_FALSE(ended.output);
  EXPECT_FALSE(ended.json);
}

// --threads takes what the pools start, no more: a count they would cut is
// refused, saying the limit.
TEST(ParseOptions, ThreadsStopWhereThePoolsStop) {
  // Parses a full command line with the given count and returns what was stored. A refusal comes
  // out as the UsageError of parseOptions, which the loop below catches.
  const auto threads = [](const std::string& value) {
    const char* argv[] = {"qzrun", "--threads", value.c_str(), "m"};
    return qzrun::parseOptions(4, argv).threads;
  };
  const std::string most = std::to_string(workers::maxThreads);
  EXPECT_EQ(threads(most), static_cast<int>(workers::maxThreads));
  // The same text goes through the pools' own reader, so the largest count the option takes is
  // also one the pools use uncut.
  EXPECT_EQ(workers::threadCountFrom(most.c_str()), workers::maxThreads);
  EXPECT_EQ(threads("1"), 1);
  // The two nearest counts outside the range, one past each end.
  for (const std::string& refused : {std::to_string(workers::maxThreads + 1), std::string("0")}) {
    try {
      threads(refused);
      // Reached only when the count was accepted. The catch below is used in place of EXPECT_THROW
      // because the text of the error is checked too.
      ADD_FAILURE() << refused << " was taken";
    } catch (const qzrun::UsageError& error) {
      EXPECT_EQ(std::string(error.what()),
                "--threads takes a count from 1 to " + most + ", not '" + refused + "'");
    }
  }
}

// ---- the map form ----

TEST(Shards, CoverEveryFileExactlyOnceInStableSlices) {
  // The counts include no files at all, fewer files than shards, and numbers on both sides of an
  // even division, so empty slices and remainders both occur.
  for (const std::size_t count : {0u, 1u, 2u, 5u, 7u, 100u, 101u}) {
    Words files;
    // Numbering from 1000 gives all names the same width, so sorting them as text would keep their
    // order.
    for (std::size_t i = 0; i < count; ++i) files.push_back("f" + std::to_string(1000 + i));
    for (const std::size_t shards : {1u, 2u, 3u, 8u, 13u}) {
      std::map<std::string, int> seen;
      Words concatenated;
      // Shards are numbered from 1, as in --shard 2/5, so k runs up to and including the count of
      // shards.
      for (std::size_t k = 1; k <= shards; ++k) {
        const Words slice = qzrun::shardOf(files, k, shards);
        EXPECT_EQ(slice, qzrun::shardOf(files, k, shards)) << "stable";
        // No slice may be more than one file larger than another. With 7 files in 3 shards, 7 / 3
        // is 2, so each slice holds 2 or 3; with 2 files in 8 shards, each holds 0 or 1.
        EXPECT_LE(slice.size(), count / shards + 1);
        EXPECT_GE(slice.size(), count / shards);
        for (const std::string& file : slice) ++seen[file];
        concatenated.insert(concatenated.end(), slice.begin(), slice.end());
      }
      // Joined in shard order, the slices must give the list back unchanged, so each slice is a
      // run of neighbouring files and none is dropped or moved.
      EXPECT_EQ(concatenated, files) << count << " files in " << shards << " shards";
      for (const auto& [file, times] : seen) EXPECT_EQ(times, 1) << file;
    }
  }
}

// The template given for the output, one input path, and the output path that must come from the
// two.
struct TemplateCase {
  const char* name;
  std::string outputTemplate;
  std::string input;
  std::string output;
};

class OutputTemplateTest : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(OutputTemplateTest, NamesTheOutputFromTheInput) {
  EXPECT_EQ(qzrun::outputFor(GetParam().outputTemplate, GetParam().input), GetParam().output);
}

// {stem} drops only the last extension, so a.b.png gives a.b, while {name} keeps it and gives
// a.png. {ext} comes without its dot, which the template has to write itself. {dir} of a name
// without a folder is a single dot, so the result is still a relative path. Doubled braces stand
// for one literal brace: {{{stem}}} reads as an opening brace, the field and a closing brace,
// which gives {a}.
INSTANTIATE_TEST_SUITE_P(
    Cli, OutputTemplateTest,
    ::testing::Values(TemplateCase{"Stem", "out/{stem}.tif", "in/a.b.png", "out/a.b.tif"},
                      TemplateCase{"Name", "out/{name}.npy", "in/a.png", "out/a.png.npy"},
                      TemplateCase{"DirAndExt", "{dir}/small_{stem}.{ext}", "in/x/a.png",
                                   "in/x/small_a.png"},
                      TemplateCase{"DirOfABareName", "{dir}/{stem}_2.png", "a.png", "./a_2.png"},
                      TemplateCase{"Braces", "{{{stem}}}.npy", "a.png", "{a}.npy"}),
    qzruntest::RowName());

TEST(OutputTemplate, RefusesBadFields) {
  // A field that is not closed, a field with an unknown name, and a closing brace without an
  // opening one.
  for (const char* bad : {"{stem", "{nope}.png", "a}.png"}) {
    EXPECT_THROW(qzrun::outputFor(bad, "in/a.png"), qzrun::UsageError) << bad;
  }
}

// Parses the words after "map" for tests that look only at the request. The qzrun options met on
// the way go into a local that is dropped, so a test that needs them calls parseMapRequest itself.
qzrun::MapRequest mapRequest(const Words& words) {
  qzrun::Options options;
  return qzrun::parseMapRequest(words, options);
}

TEST(MapRequest, ReadsItsOptionsBeforeTheModule) {
  const qzrun::MapRequest request =
      mapRequest({"-j", "3", "--shard", "2/5", "--dry-run", "m", "-j", "x"});
  // Option reading stops at the module name: the second -j belongs to the module's call, so jobs
  // stays 3 and is not read again from x.
  EXPECT_EQ(request.jobs, 3);
  EXPECT_EQ(request.shard, 2u);
  EXPECT_EQ(request.shards, 5u);
  EXPECT_TRUE(request.dryRun);
  EXPECT_EQ(request.call, (Words{"m", "-j", "x"}));
  EXPECT_EQ(mapRequest({"-j8", "m"}).jobs, 8);
  const qzrun::MapRequest ended = mapRequest({"--skip-existing", "--", "--dry-run"});
  EXPECT_TRUE(ended.skipExisting);
  EXPECT_FALSE(ended.dryRun);
  EXPECT_EQ(ended.call, (Words{"--dry-run"})) << "a module named like an option, after --";
  // In turn: a shard below 1, a shard above the count, a shard without its count, no jobs at all,
  // and options with no module after them. The failure text reads bad[1], so a row added here
  // needs at least two words.
  for (const Words& bad : {Words{"--shard", "0/3", "m"}, Words{"--shard", "4/3", "m"},
                           Words{"--shard", "1", "m"}, Words{"-j", "0", "m"}, Words{"-j", "2"}}) {
    EXPECT_THROW(mapRequest(bad), qzrun::UsageError) << bad.front() << bad[1];
  }
}

// qzrun's options that apply to a map mean the same after "map" as before
// it; map's own stay map's, and an option of neither is refused.
struct PlaceCase {
  const char* name;
  Words options;
};

class MapOptionPlace : public ::testing::TestWithParam<PlaceCase> {};

// Parses the same options twice, once by parseOptions in front of "map" and once by
// parseMapRequest behind it, and compares the two Options field by field. An option that becomes
// valid in both places needs its field added to the comparisons at the end.
TEST_P(MapOptionPlace, IsTakenAfterMapAsBeforeIt) {
  const Words& given = GetParam().options;
  std::vector<const char*> argv = {"qzrun"};
  // The pointers refer to the strings of the test parameter, which outlive the call. Copies made
  // in the loop would be gone by then.
  for (const std::string& word : given) argv.push_back(word.c_str());
  argv.push_back("map");
  argv.push_back("m");
  const qzrun::Options before = qzrun::parseOptions(static_cast<int>(argv.size()), argv.data());

  Words words = given;
  // One of map's own options goes first, so the row's options are read in the middle of a mixed
  // list.
  words.insert(words.begin(), "-j2");
  words.push_back("m");
  words.push_back("'*.npy'");
  qzrun::Options after;
  const qzrun::MapRequest request = qzrun::parseMapRequest(words, after);
  EXPECT_EQ(request.jobs, 2);
  // If an option's value were not taken along with it, the value would be the first plain word:
  // for --sync end, the call would start with "end" in place of m.
  EXPECT_EQ(request.call, (Words{"m", "'*.npy'"})) << "an option was taken as the module";
  EXPECT_EQ(after.json, before.json);
  EXPECT_EQ(after.sync, before.sync);
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.numResults, before.numResults);
  EXPECT_EQ(after.modulePath, before.modulePath);
  EXPECT_EQ(after.help, before.help);
}

// The rows cover values given as a separate word and joined by an equals sign, and options without
// a value. --module-path comes twice, once in each form, so both parsers must treat a repeated
// option alike.
INSTANTIATE_TEST_SUITE_P(
    Options, MapOptionPlace,
    ::testing::Values(PlaceCase{"SyncEnd", {"--sync", "end"}},
                      PlaceCase{"SyncNeverJoined", {"--sync=never"}},
                      PlaceCase{"Threads", {"--threads", "3"}},
                      PlaceCase{"ModulePaths", {"--module-path", "a", "--module-path=b"}},
                      PlaceCase{"Json", {"--json"}}, PlaceCase{"Nargout", {"--nargout", "2"}},
                      PlaceCase{"Help", {"--help"}}),
    qztest::RowName());

TEST(MapRequest, RefusesWhatNoPlaceTakes) {
  qzrun::Options options;
  // --batch and --list are qzrun options that do not apply to a map. The others are a sync mode
  // that does not exist, a thread count below 1, a value for an option that takes none, and a name
  // nobody knows.
  for (const Words& bad :
       {Words{"--batch", "f", "m"}, Words{"--list", "m"}, Words{"--sync", "soon", "m"},
        Words{"--threads", "0", "m"}, Words{"--json=yes", "m"}, Words{"--bogus", "m"}}) {
    EXPECT_THROW(qzrun::parseMapRequest(bad, options), qzrun::UsageError) << bad.front();
  }
  // Map's own options before "map" are refused with where they belong.
  const char* argv[] = {"qzrun", "--dry-run", "map", "m"};
  try {
    qzrun::parseOptions(4, argv);
    ADD_FAILURE() << "--dry-run taken before map";
  } catch (const qzrun::UsageError& error) {
    EXPECT_NE(std::string(error.what()).find("qzrun map --dry-run"), std::string::npos)
        << error.what();
  }
}

// ---- hints ----

struct HintCase {
  const char* name;
  std::string module;
  std::string identifier;
  std::string message;
  // The words as the user typed them. Hints build their advice from these, for example
  // uint16:raw.png from raw.png.
  Words arguments;
  std::vector<qzClassID> classes;  // one per argument
  std::vector<std::vector<qzSize64>> dims;
  std::string hintPart;  // "" for no hint
  double value = 0;      // of every element of every input
};

class HintTest : public ::testing::TestWithParam<HintCase> {};

TEST_P(HintTest, ExplainsTheRefusalOrStaysSilent) {
  const HintCase& row = GetParam();
  std::vector<qz::ArrayPtr> arrays;
  std::vector<const qzArray*> inputs;
  for (std::size_t i = 0; i < row.classes.size(); ++i) {
    arrays.push_back(qz::makeArray(row.classes[i], row.dims[i]));
    // The values are written as doubles and then converted, so one fill serves every class a row
    // can name. With 0.5 and a single input, for example, the hint code sees a floating image of
    // fractions.
    const qz::ArrayPtr filled = qz::makeArray(qzDOUBLE_CLASS, row.dims[i]);
    double* data = qz::dataOf<double>(filled.get());
    std::fill(data, data + qzGetNumberOfElements_w64(filled.get()), row.value);
    arrays.back() = qzrun::convertArray(filled.get(), row.classes[i]);
    // The pointer is taken only now, because the line above puts another array into the slot.
    // arrays keeps owning what inputs points to, so it has to live until hintFor has returned.
    inputs.push_back(arrays.back().get());
  }
  const std::string hint =
      qzrun::hintFor({row.module, row.identifier, row.message, row.arguments, inputs});
  // An empty piece needs its own branch: find would report an empty string as present in any hint,
  // and a row that expects silence could not fail.
  if (row.hintPart.empty()) {
    EXPECT_EQ(hint, "");
  } else {
    EXPECT_NE(hint.find(row.hintPart), std::string::npos) << hint;
  }
}

// Kept with its line feeds and its trailing blank, so the hint code has to recognize the text
// inside that padding. The rows that use it have no identifier, which leaves the text as the only
// clue.
const std::string uint16Refusal = "\nUses only uint16 for now!!!\n ";

// The rows of the modules this build has: a hint follows the module's
// description, and a build without pixquot (QZRUN_NO_PIXQUOT) has none of it.
std::vector<HintCase> builtModules(std::vector<HintCase> rows) {
#ifdef QZRUN_NO_PIXQUOT
  // remove_if moves the rows to keep to the front, in order, and returns where they end; erase
  // then cuts off the rest. The second argument matters, since without it erase would take out a
  // single row.
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [](const HintCase& row) { return row.module == "pixquot"; }),
             rows.end());
#endif
  return rows;
}

// The lut rows are told apart by message text and the pixquot rows by identifier, so hintFor must
// work from either. A scalar's value goes into the advice as typed: 0.1 in single must read 0.1,
// not its longer double expansion. Class advice never loses values: int32 and single each hold
// numbers the other cannot, so both go to double, while uint16 fits in single and only that input
// is converted. In TooManyArguments the identifier says pixratio, yet the usage line must name
// pixquot, the module called.
INSTANTIATE_TEST_SUITE_P(
    Cli, HintTest,
    ::testing::ValuesIn(builtModules({
        HintCase{"EightBitImage",
                 "lutquot",
                 "",
                 uint16Refusal,
                 {"raw.png", "2"},
                 {qzUINT8_CLASS, qzDOUBLE_CLASS},
                 {{4, 5}, {1, 1}},
                 "input 1 is uint8; these modules map uint16 images: use uint16:raw.png to "
                 "convert"},
        HintCase{"ImageAlreadyUint16",
                 "lutcurve",
                 "",
                 uint16Refusal,
                 {"a.npy"},
                 {qzUINT16_CLASS},
                 {{4, 5}},
                 ""},
        HintCase{"FactorOfTheWrongClass",
                 "lutprod",
                 "",
                 "Input Arg 2 must be a row vector.",
                 {"raw.png", "uint16:2"},
                 {qzUINT16_CLASS, qzUINT16_CLASS},
                 {{4, 5}, {1, 1}},
                 "input 2 is uint16; parameters are real double"},
        HintCase{"CurveParameterOfTheWrongClass",
                 "lutcurve",
                 "",
                 "Input Arg 4 must be a scalar.",
                 {"a.png", "1", "2", "single:3", "4", "5"},
                 {qzUINT16_CLASS, qzDOUBLE_CLASS, qzDOUBLE_CLASS, qzSINGLE_CLASS, qzDOUBLE_CLASS,
                  qzDOUBLE_CLASS},
                 {{2, 2}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
                 "input 4 is single"},
        HintCase{"ChannelFactorsOfTheWrongShape",
                 "lutquot",
                 "",
                 "Input Arg 2 must be a 1 x 3 array.",
                 {"rgb.png", "[1 2]"},
                 {qzUINT16_CLASS, qzDOUBLE_CLASS},
                 {{4, 5, 3}, {1, 2}},
                 "input 2 is 1x2; an H x W x 3 image takes one value per channel"},
        HintCase{"FactorAColumn",
                 "lutquot",
                 "",
                 "Input Arg 2 must be a row vector.",
                 {"raw.png", "[1;2]"},
                 {qzUINT16_CLASS, qzDOUBLE_CLASS},
                 {{4, 5}, {2, 1}},
                 "input 2 is 2x1; an H x W image takes one number (or a row)"},
        HintCase{"ScalarDivisor",
                 "pixquot",
                 "Fotrel:pixquot:classMismatch",
                 "",
                 {"raw.png", "7"},
                 {qzUINT16_CLASS, qzDOUBLE_CLASS},
                 {{384, 512}, {1, 1}},
                 "numpy.full((384, 512), 7, 'uint16'))\"\nor divide a uint16 image by one number "
                 "with lutquot: qzrun lutquot raw.png 7",
                 7},
        HintCase{"ScalarDivisorOfAFraction",
                 "pixquot",
                 "Fotrel:pixquot:sizeMismatch",
                 "",
                 {"a.npy", "single:0.1"},
                 {qzSINGLE_CLASS, qzSINGLE_CLASS},
                 {{2, 2}, {1, 1}},
                 "numpy.full((2, 2), 0.1, 'float32')",
                 0.1},
        HintCase{"ScalarDivisorOfTheSameClass",
                 "pixquot",
                 "Fotrel:pixquot:sizeMismatch",
                 "",
                 {"a.npy", "single:2"},
                 {qzSINGLE_CLASS, qzSINGLE_CLASS},
                 {{3, 4}, {1, 1}},
                 "input 2 is one number, input 1 is single 3x4"},
        HintCase{"DivisorOfAnotherClass",
                 "pixquot",
                 "Fotrel:pixquot:classMismatch",
                 "",
                 {"a.png", "b.npy"},
                 {qzUINT16_CLASS, qzDOUBLE_CLASS},
                 {{3, 4}, {3, 4}},
                 "give both one class that holds every value of each: double:a.png for input 1"},
        // The flat of a flat-field correction: converting it to uint16 would
        // round 0.55 .. 1.23 to 1; single holds every uint16 value.
        HintCase{"IntegerImageByAFloatingFlat",
                 "pixquot",
                 "Fotrel:pixquot:classMismatch",
                 "",
                 {"uint16.tif", "single.tif"},
                 {qzUINT16_CLASS, qzSINGLE_CLASS},
                 {{3, 4}, {3, 4}},
                 "that holds every value of each: single:uint16.tif for input 1"},
        HintCase{"NoClassHoldsTheOtherExactly",
                 "pixquot",
                 "Fotrel:pixquot:classMismatch",
                 "",
                 {"a.npy", "b.tif"},
                 {qzINT32_CLASS, qzSINGLE_CLASS},
                 {{3, 4}, {3, 4}},
                 "double:a.npy for input 1 and double:b.tif for input 2"},
        HintCase{"FloatingImageOfFractions",
                 "lutquot",
                 "",
                 uint16Refusal,
                 {"flat.tif", "2"},
                 {qzSINGLE_CLASS, qzDOUBLE_CLASS},
                 {{4, 5}, {1, 1}},
                 "input 1 is single with values that are not all whole numbers in 0..65535; these "
                 "modules map uint16 images, and uint16:flat.tif would round them",
                 0.5},
        HintCase{"TooFewArguments",
                 "lutcurve",
                 "",
                 "Too few input arguments.",
                 {"a.png"},
                 {qzUINT16_CLASS},
                 {{2, 2}},
                 "usage: qzrun lutcurve IMAGE IN_LOW IN_HIGH OUT_LOW OUT_HIGH GAMMA [-o OUT]"},
        HintCase{"TooManyArguments",
                 "pixquot",
                 "Fotrel:pixratio:tooManyInputs",
                 "",
                 {"1", "2", "3"},
                 {qzDOUBLE_CLASS, qzDOUBLE_CLASS, qzDOUBLE_CLASS},
                 {{1, 1}, {1, 1}, {1, 1}},
                 "usage: qzrun pixquot A B [-o OUT]"},
        HintCase{"UnknownModule", "qzecho", "", "Too few input arguments.", {}, {}, {}, ""},
    })),
    qzruntest::RowName());

}  // namespace
