// qzrun run as a user runs it: the map form, one call per input file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "npy.h"
#include "qzrun_fixture.h"
#include "sanitizer.h"
#include "values.h"

namespace {

using qzruntest::contains;
using qzruntest::echoPath;
using qzruntest::Outcome;
using qzruntest::qzrunPath;
using qzruntest::QzrunTest;
using qzruntest::shellQuoted;
using qzruntest::slurp;

namespace fs = std::filesystem;
using nlohmann::json;
using qzruntest::operator<<;
using qzruntest::sameValues;
using qzruntest::valuesOf;

// Why this system cannot give a program a terminal, or "" when it can: a
// minimal root may have no /dev/pts, where script(1) fails.
std::string whyNoTerminal() {
  // O_NOCTTY, here and on the terminal's own side, keeps the test process from gaining a
  // controlling terminal by opening one.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return std::string("no pseudo-terminal can be made: ") + std::strerror(errno);
  std::string why;
  // The order is fixed: access must be granted and the pair unlocked before the slave side can be
  // opened by name. A failure at any of the three steps leaves name null, so terminal becomes -1
  // and the one branch below reports every case.
  const char* name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
  const int terminal = name == nullptr ? -1 : open(name, O_RDWR | O_NOCTTY);
  if (terminal < 0) {
    // errno is read before close(master) runs, since that call could overwrite the reason.
    why = std::string("no pseudo-terminal can be opened: ") + std::strerror(errno);
  } else {
    close(terminal);
  }
  close(master);
  return why;
}

// in/ holds .npy files of one element each: the echo request (0 copies, 2
// fails) for the call "qzecho 7 in/FILE".
class QzrunMapTest : public QzrunTest {
 protected:
  // Each pair is a file name and the request stored in it as a zero-dimensional double. The files
  // are made in the order given, so a test can pass them unsorted. out/ is made here too, because
  // qzrun refuses an output folder that does not exist.
  void makeInputs(const std::vector<std::pair<std::string, double>>& files) {
    fs::create_directories(folder_ / "in");
    fs::create_directories(folder_ / "out");
    for (const auto& [name, request] : files) {
      write("in/" + name,
            qzruntest::npyFile("{'descr': '<f8', 'fortran_order': False, 'shape': (), }",
                               qzruntest::bytesOf<double>({request})));
    }
  }
};

TEST_F(QzrunMapTest, RunsEveryFileAndGoesOnAfterFailures) {
  makeInputs({{"a.npy", 0}, {"b.npy", 2}, {"c.npy", 0}, {"d.npy", 0}});
  write("in/e.npy", "not an npy file");
  const Outcome outcome =
      run({"map", "-j", "3", "{echo}", "int8:[1 2]", "in/*.npy", "-o", "out/{stem}.npy"});
  EXPECT_EQ(outcome.status, 2) << "the worst of a module error and a file error";
  for (const char* name : {"a", "c", "d"}) {
    const fs::path written = folder_ / "out" / (std::string(name) + ".npy");
    ASSERT_TRUE(fs::exists(written)) << name;
    EXPECT_TRUE(sameValues(valuesOf(qzrun::readNpy(written.string()).get()), {1, 2}));
    EXPECT_TRUE(contains(outcome.out, "in/" + std::string(name) + ".npy -> out/" + name + ".npy"));
  }
  EXPECT_FALSE(fs::exists(folder_ / "out" / "b.npy"));
  EXPECT_FALSE(fs::exists(folder_ / "out" / "e.npy"));
  EXPECT_TRUE(contains(outcome.err, "in/b.npy: error: qzecho: Echo failed:")) << outcome.err;
  EXPECT_TRUE(contains(outcome.err, "in/e.npy: qzrun: argument 2, file 'in/e.npy': not a .npy"))
      << outcome.err;
  EXPECT_TRUE(contains(outcome.out,
                       "map: 5 files, 3 ok, 2 failed (module errors 1, usage or file "
                       "errors 1)"))
      << outcome.out;
}

// rgb: and a class before a pattern reach each file's reader as they
// would before one file: an RGB image is refused by rgb: itself, never as a
// folder named "rgb:in".
#if QZRUN_IMAGES
TEST_F(QzrunMapTest, TakesTheFilePrefixesBeforeAPattern) {
  fs::create_directories(folder_ / "in");
  ASSERT_EQ(run({"{echo}", "uint8:[1 2; 3 4]", "-o", "in/gray.png"}).status, 0);
  for (const std::string pattern : {"rgb:in/*.png", "uint16:rgb:in/*.png"}) {
    const Outcome outcome = run({"map", "{echo}", pattern});
    EXPECT_EQ(outcome.status, 2) << pattern;
    EXPECT_TRUE(contains(outcome.err, "rgb: takes palette (indexed-colour) images")) << outcome.err;
    EXPECT_FALSE(contains(outcome.err, "does not exist")) << outcome.err;
  }
  const Outcome converted = run({"--json", "map", "{echo}", "single:in/*.png"});
  EXPECT_EQ(converted.status, 0) << converted.err;
  EXPECT_TRUE(contains(converted.out, "\"class\":\"single\"")) << converted.out;
}
#endif

// The policy by which map's workers hand their results over unplaced is
// refused wherever no map takes them.
TEST_F(QzrunMapTest, HandOverIsForTheMapsWorkersAlone) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--sync", "hand-over", "{echo}", "1", "-o", "out.npy"},
        std::vector<std::string>{"--sync", "hand-over", "--batch", "-"}}) {
    const Outcome outcome = run(words, expand("{echo} 1 -o out.npy\n"));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(contains(outcome.err, "--sync hand-over is map's own")) << outcome.err;
    EXPECT_FALSE(fs::exists(folder_ / "out.npy"));
  }
}

TEST_F(QzrunMapTest, JsonNamesEachInput) {
  makeInputs({{"a.npy", 0}, {"b.npy", 2}});
  // With --json each input gives one object on a line of standard output, and the summary moves to
  // standard error, so the output can be parsed line by line.
  const Outcome outcome = run({"--json", "map", "{echo}", "7", "in/*.npy"});
  EXPECT_EQ(outcome.status, 1);
  // --json may also follow "map" or come among the call's words.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"map", "--json", "{echo}", "7", "in/*.npy"},
        {"map", "{echo}", "7", "in/*.npy", "--json"}}) {
    const Outcome other = run(words);
    // Two inputs give exactly two line ends. A summary line on standard output would make it
    // three.
    EXPECT_EQ(std::count(other.out.begin(), other.out.end(), '\n'), 2) << other.out;
    EXPECT_EQ(other.out.front(), '{') << other.out;
  }
  std::istringstream lines(outcome.out);
  // Keyed by input, so the checks do not depend on the order in which the workers finish. Two
  // records for one input would fall together and fail the size check below.
  std::map<std::string, json> byInput;
  for (std::string text; std::getline(lines, text);) {
    const json line = json::parse(text);
    byInput[line["input"].get<std::string>()] = line;
    EXPECT_FALSE(line.contains("line"));
  }
  ASSERT_EQ(byInput.size(), 2u) << outcome.out;
  EXPECT_EQ(byInput["in/a.npy"]["ok"], true);
  EXPECT_EQ(byInput["in/a.npy"]["dims"], json({1, 1}));
  EXPECT_EQ(byInput["in/b.npy"]["identifier"], "qzecho:failed");
  EXPECT_TRUE(contains(outcome.err, "map: 2 files, 1 ok, 1 failed")) << outcome.err;
}

// Seven files over three shards do not divide evenly: shard 1 takes a and b, shard 2 takes c and
// d, shard 3 takes e, f and g. The shards are runs of neighbours in the sorted list, so their
// outputs joined in shard order give the whole list.
TEST_F(QzrunMapTest, ShardsSplitTheSortedListAndCoverItOnce) {
  std::vector<std::pair<std::string, double>> files;
  // The files are created out of order, so a sorted result cannot come from the order of creation.
  for (const char* name : {"g", "c", "a", "f", "b", "e", "d"})
    files.push_back({std::string(name) + ".npy", 0});
  makeInputs(files);
  std::vector<std::string> seen;
  for (int k = 1; k <= 3; ++k) {
    const std::string shard = std::to_string(k) + "/3";
    const Outcome outcome =
        run({"map", "--shard", shard, "--dry-run", "{echo}", "in/*.npy", "-o", "out/{name}"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::istringstream lines(outcome.out);
    // Each line of the dry run is kept, so a summary or any other extra line on standard output
    // would break the comparison below, as would a file that two shards share or none takes.
    for (std::string line; std::getline(lines, line);) seen.push_back(line);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"in/a.npy -> out/a.npy", "in/b.npy -> out/b.npy",
                                            "in/c.npy -> out/c.npy", "in/d.npy -> out/d.npy",
                                            "in/e.npy -> out/e.npy", "in/f.npy -> out/f.npy",
                                            "in/g.npy -> out/g.npy"}));
  // A real run of one shard calls exactly its files.
  const Outcome second = run({"--json", "map", "--shard", "2/3", "{echo}", "in/*.npy"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(contains(second.out, "\"input\":\"in/c.npy\""));
  EXPECT_TRUE(contains(second.out, "\"input\":\"in/d.npy\""));
  EXPECT_EQ(std::count(second.out.begin(), second.out.end(), '\n'), 2) << second.out;
}

TEST_F(QzrunMapTest, TakesAListOfInputs) {
  makeInputs({{"a.npy", 0}, {"b b.npy", 0}});
  // The byte-order mark sits directly before the first name, so leaving it in place would make
  // that file impossible to find. The name with a space shows that a line is one name and is not
  // split into words, and the empty line is skipped.
  write("list", "\xEF\xBB\xBFin/b b.npy\n\nin/a.npy\n");  // a byte-order mark too
  const Outcome outcome = run({"map", "{echo}", "int16:@list", "-o", "out/{stem}.npy"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const qz::ArrayPtr written = qzrun::readNpy((folder_ / "out" / "b b.npy").string());
  // The file holds a double, so an int16 result shows that the prefix before @list is applied to
  // the values read from each listed file.
  EXPECT_EQ(qzGetClassID(written.get()), qzINT16_CLASS);
  EXPECT_TRUE(fs::exists(folder_ / "out" / "a.npy"));
}

// Each command here is wrong as a whole, not for one input, so it ends with status 2 and no output
// before the first call. The cases cover patterns that match nothing, outputs that collide with
// each other, outputs that would overwrite an input, and a bad shard.
TEST_F(QzrunMapTest, RefusesBeforeAnyCall) {
  makeInputs({{"a.npy", 0}, {"b.npy", 0}});
  // Names compared as files: out/b a link to out/a, a link to in/, a hard
  // link to in/b.npy.
  fs::create_directories(folder_ / "out" / "a");
  // The link's target is relative to the folder that holds the link, so out/b leads to out/a. In
  // the first collision case out/b/../b/x.npy then means out/a/x.npy, the same file that a.npy's
  // output names, although the two spellings differ.
  fs::create_directory_symlink("a", folder_ / "out" / "b");
  fs::create_directory_symlink("in", folder_ / "linked");
  // A hard link has its own name and no link to follow, so resolving paths cannot show that
  // hard.npy and in/b.npy are one file. The files' identities must be compared. The case that uses
  // it matches b.npy alone, so that two inputs sharing one output cannot be the complaint.
  fs::create_hard_link(folder_ / "in" / "b.npy", folder_ / "hard.npy");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"map", "{echo}", "in/*.tif"}, "no files match 'in/*.tif'"},
      {{"map", "{echo}", "nowhere/*.npy"},
       "no files match 'nowhere/*.npy': the folder 'nowhere' does not exist"},
      {{"map", "{echo}", "in/*.npy", "-o", "out/{stem}/../{stem}/x.npy"},
       "gives 'out/b/../b/x.npy' for both 'in/a.npy' and 'in/b.npy'"},
      {{"map", "{echo}", "in/*.npy", "-o", "./in/{name}"}, "which is one of the inputs"},
      {{"map", "{echo}", "in/*.npy", "-o", "out/../in/{name}"}, "which is one of the inputs"},
      {{"map", "{echo}", "in/*.npy", "-o", "linked/{name}"}, "which is one of the inputs"},
      {{"map", "{echo}", "in/b.np?", "-o", "hard.npy"}, "which is one of the inputs"},
      {{"map", "{echo}", "1", "2"}, "map needs one argument naming its inputs"},
      {{"map", "{echo}", "in/*.npy", "-o", "out/x.npy"}, "gives 'out/x.npy' for both"},
      {{"map", "{echo}", "in/*.npy", "-o", "in/{name}"}, "which is one of the inputs"},
      {{"map", "{echo}", "in/*.npy", "-o", "nowhere/{name}"}, "the output folder 'nowhere'"},
      {{"map", "--shard", "3/2", "{echo}", "in/*.npy"}, "--shard takes K/N"}};
  for (const auto& [words, part] : cases) {
    const Outcome outcome = run(words);
    EXPECT_EQ(outcome.status, 2) << part;
    EXPECT_TRUE(contains(outcome.err, part)) << outcome.err;
    // Empty output means that no result line and no summary was printed.
    EXPECT_EQ(outcome.out, "") << part;
  }
  EXPECT_TRUE(fs::is_empty(folder_ / "out" / "a"));
}

TEST_F(QzrunMapTest, AnInputNamedWithALineBreakFailsAloneAndDashDashEndsTheOptions) {
  makeInputs({{"a.npy", 0}, {"b\nc.npy", 0}, {"d.npy", 0}});
  // "--" stands before the function here and ends only the options of map itself, so the later -o
  // still names the output. Compare the next test, where it follows the function.
  const Outcome outcome = run({"map", "--", "{echo}", "in/*.npy", "-o", "out/{name}"});
  // The name with the line break counts as a usage or file error, hence 2 and not 1, while its two
  // neighbours are written as usual.
  EXPECT_EQ(outcome.status, 2);
  EXPECT_TRUE(contains(outcome.err, "holds a line break")) << outcome.err;
  EXPECT_TRUE(fs::exists(folder_ / "out" / "a.npy"));
  EXPECT_TRUE(fs::exists(folder_ / "out" / "d.npy"));
  EXPECT_TRUE(contains(outcome.out, "map: 3 files, 2 ok, 1 failed")) << outcome.out;
}

// After "--" every word is an argument of the call, in each worker too: a
// "-o" there is no output, and a name that looks like an option is a name.
TEST_F(QzrunMapTest, WordsAfterDashDashStayArgumentsInTheWorkers) {
  makeInputs({{"a.npy", 0}, {"b.npy", 0}});
  const Outcome outcome = run({"map", "{echo}", "--", "in/*.npy", "-o", "out/{name}"});
  // Both calls fail on the word -o, one failure for each file, so this is reported by the calls
  // and counted in the summary instead of being refused at the start.
  EXPECT_EQ(outcome.status, 2);
  EXPECT_TRUE(contains(outcome.err, "cannot read argument '-o'")) << outcome.err;
  EXPECT_TRUE(fs::is_empty(folder_ / "out"));
  EXPECT_TRUE(contains(outcome.out, "map: 2 files, 0 ok, 2 failed")) << outcome.out;

  // This name would be read as an option if a worker received it without a "--" before it. The
  // file lies in the folder itself, not in in/, so that the matched name begins with the dashes.
  write("--nargout=0.npy", qzruntest::npyFile("{'descr': '<f8', 'fortran_order': False, "
                                              "'shape': (), }",
                                              qzruntest::bytesOf<double>({0})));
  // Here -o comes before "--" and so is still the output. Only the pattern, and the name it
  // matches, follow it.
  const Outcome named = run({"map", "{echo}", "-o", "out/{name}", "--", "--nargout*.npy"});
  EXPECT_TRUE(contains(named.out, "map: 1 files, 1 ok")) << named.out << named.err;
  EXPECT_TRUE(fs::exists(folder_ / "out" / "--nargout=0.npy"));
}

TEST_F(QzrunMapTest, AWorkerThatDiesCostsOnlyItsFile) {
  // Request 8 makes the module end its process by signal 6, an abort, so the worker has no chance
  // to report. The message about b.npy has to come from the process that started it.
  makeInputs({{"a.npy", 0}, {"b.npy", 8}, {"c.npy", 0}, {"d.npy", 0}, {"e.npy", 0}});
  const Outcome outcome = run({"map", "-j", "2", "{echo}", "7", "in/*.npy"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_TRUE(contains(outcome.err,
                       "in/b.npy: qzrun: the worker ended by signal 6 while on "
                       "'in/b.npy'"))
      << outcome.err;
  // With two workers and five files, one worker is lost early. All four other files must still be
  // done, whichever worker would have taken them.
  for (const char* name : {"a", "c", "d", "e"}) {
    EXPECT_TRUE(contains(outcome.out, "in/" + std::string(name) + ".npy: double 1x1\n")) << name;
  }
  EXPECT_TRUE(contains(outcome.out, "map: 5 files, 4 ok, 1 failed")) << outcome.out;
}

TEST_F(QzrunMapTest, ThreadsReachTheModules) {
  makeInputs({{"a.npy", 7}});
  // One call: --threads sets QZ_NUM_THREADS before the module loads.
  EXPECT_EQ(run({"--threads", "3", "{echo}", "1", "7"}).out, "double 1x1: 3\n");
  EXPECT_EQ(run({"--threads", "0", "{echo}", "1", "7"}).status, 2);
  // The pools' limit is the option's, and the help says it.
  EXPECT_EQ(run({"--threads", "256", "{echo}", "1", "7"}).out, "double 1x1: 256\n");
  const Outcome tooMany = run({"--threads", "257", "{echo}", "1", "7"});
  EXPECT_EQ(tooMany.status, 2);
  EXPECT_TRUE(contains(tooMany.err, "--threads takes a count from 1 to 256")) << tooMany.err;
  EXPECT_TRUE(contains(run({"--help"}).out, "one call, 1 to 256")) << "the help states the limit";
  // Workers side by side run one thread each unless told otherwise.
  const auto workerThreads = [&](std::vector<std::string> options) {
    for (const char* word : {"map", "-j", "2", "{echo}", "1", "in/*.npy", "-o", "out/{name}"}) {
      options.push_back(word);
    }
    const Outcome outcome = run(options);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return valuesOf(qzrun::readNpy((folder_ / "out" / "a.npy").string()).get());
  };
  EXPECT_TRUE(sameValues(workerThreads({}), {1}));
  EXPECT_TRUE(sameValues(workerThreads({"--threads", "4"}), {4}));
  // The option means the same after "map".
  const Outcome after =
      run({"map", "-j", "2", "--threads", "5", "{echo}", "1", "in/*.npy", "-o", "out/{name}"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(
      sameValues(valuesOf(qzrun::readNpy((folder_ / "out" / "a.npy").string()).get()), {5}));
}

// Each sync policy writes the same results, by a call, a batch and a map
// (whose workers are told the policy); an unknown one is refused.
TEST_F(QzrunMapTest, EverySyncPolicyWritesTheSameResults) {
  makeInputs({{"a.npy", 0}, {"b.npy", 0}, {"c.npy", 0}});
  std::ofstream(folder_ / "batch.txt", std::ios::trunc)
      << shellQuoted(echoPath) << " int8:[3 4] in/a.npy -o out/one.npy\n"
      << shellQuoted(echoPath) << " int8:[5 6] in/b.npy -o out/two.npy\n";
  for (const char* policy : {"each", "end", "never"}) {
    SCOPED_TRACE(policy);
    fs::remove_all(folder_ / "out");
    fs::create_directories(folder_ / "out");
    const std::string option = std::string("--sync=") + policy;
    Outcome outcome = run({option, "{echo}", "int8:[1 2]", "in/c.npy", "-o", "out/call.npy"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    outcome = run({"--sync", policy, "--batch", "batch.txt"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    outcome =
        run({option, "map", "-j", "2", "{echo}", "int8:[7 8]", "in/*.npy", "-o", "out/{stem}.npy"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // The policy after "map" is taken as before it.
    outcome = run({"map", "--sync", policy, "-j", "2", "{echo}", "int8:[7 8]", "in/*.npy", "-o",
                   "out/{stem}.npy"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const std::map<std::string, std::vector<double>> expected = {{"call", {1, 2}}, {"one", {3, 4}},
                                                                 {"two", {5, 6}},  {"a", {7, 8}},
                                                                 {"b", {7, 8}},    {"c", {7, 8}}};
    for (const auto& [name, values] : expected) {
      const fs::path written = folder_ / "out" / (name + ".npy");
      ASSERT_TRUE(fs::exists(written)) << name;
      EXPECT_TRUE(sameValues(valuesOf(qzrun::readNpy(written.string()).get()), values)) << name;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_ / "out"), fs::directory_iterator()), 6)
        << "a temporary file was left";
  }
  const Outcome refused = run({"--sync", "sometimes", "{echo}", "1", "7"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(contains(refused.err, "--sync takes each, end or never, not 'sometimes'"))
      << refused.err;
}

// Under each, a folder sync that fails after the rename (an I/O error) fails
// the write, by a call and by a map, the new file in place and the message
// saying so; one that cannot be made at all (EINVAL) is no error.
TEST_F(QzrunMapTest, AFolderSyncThatFailsFailsTheWrite) {
  if (qztest::underAddressSanitizer) {
    GTEST_SKIP() << "the sanitizer's runtime cannot have another library preloaded before it";
  }
  makeInputs({{"a.npy", 0}, {"b.npy", 0}});
  for (const auto& [error, fails] : {std::pair{EIO, true}, std::pair{EINVAL, false}}) {
    SCOPED_TRACE(std::strerror(error));
    fs::remove_all(folder_ / "out");
    fs::create_directories(folder_ / "out");
    write("out/a.npy", "old");
    const auto failing = [&, error = error](std::vector<std::string> words) {
      words.insert(words.begin(), {std::string("LD_PRELOAD=") + QZRUN_FSYNC_SHIM,
                                   "QZTEST_FAIL_FOLDER_SYNC=" + std::to_string(error), qzrunPath});
      return run(words, "", "", "env");
    };
    const std::string inPlace =
        std::string("the new file is in place, but its folder's sync failed (") +
        std::strerror(error) + "): a power cut may yet bring the old file back";
    Outcome outcome = failing({"{echo}", "int8:[1 2]", "in/a.npy", "-o", "out/call.npy"});
    EXPECT_EQ(outcome.status, fails ? 2 : 0) << outcome.err;
    EXPECT_EQ(contains(outcome.err, "output 'out/call.npy': cannot write: " + inPlace), fails)
        << outcome.err;
    EXPECT_TRUE(fs::exists(folder_ / "out" / "call.npy"));
    outcome =
        failing({"map", "-j", "2", "{echo}", "int8:[7 8]", "in/*.npy", "-o", "out/{stem}.npy"});
    EXPECT_EQ(outcome.status, fails ? 2 : 0) << outcome.err;
    EXPECT_TRUE(
        contains(outcome.out, fails ? "2 files, 0 ok, 2 failed" : "2 files, 2 ok, 0 failed"))
        << outcome.out;
    for (const char* name : {"a.npy", "b.npy"}) {
      EXPECT_EQ(contains(outcome.err, "in/" + std::string(name) + ": qzrun: output 'out/" + name +
                                          "': cannot write: " + inPlace),
                fails)
          << outcome.err;
      // In place either way: the rename was made before the folder's sync.
      EXPECT_TRUE(
          sameValues(valuesOf(qzrun::readNpy((folder_ / "out" / name).string()).get()), {7, 8}))
          << name;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_ / "out"), fs::directory_iterator()), 3)
        << "a temporary file was left";
  }
}

// A worker that dies (here its module crashes) while the map still syncs a
// result it handed over: the worker that takes its place writes into the
// same folder, and the handed-over file is the map's to put in place, not a
// stale temporary of a process gone.
TEST_F(QzrunMapTest, AWorkerThatDiesLeavesItsHandedOverResultsToTheMap) {
  if (qztest::underAddressSanitizer) {
    GTEST_SKIP() << "the sanitizer's runtime cannot have another library preloaded before it";
  }
  makeInputs({{"a.npy", 0}, {"b.npy", 8}, {"c.npy", 0}});
  // Each file's sync takes half a second: the first result is still in the
  // map's hands when the new worker writes the third.
  const Outcome outcome =
      run({std::string("LD_PRELOAD=") + QZRUN_FSYNC_SHIM, "QZTEST_SLOW_FILE_SYNC_MS=500", qzrunPath,
           "map", "-j", "1", "{echo}", "int8:[7 8]", "in/*.npy", "-o", "out/{stem}.npy"},
          "", "", "env");
  EXPECT_EQ(outcome.status, 2) << outcome.err;
  EXPECT_TRUE(contains(outcome.out, "3 files, 2 ok, 1 failed")) << outcome.out << outcome.err;
  EXPECT_TRUE(contains(outcome.err, "in/b.npy: qzrun: the worker ended")) << outcome.err;
  for (const char* name : {"a.npy", "c.npy"}) {
    ASSERT_TRUE(fs::exists(folder_ / "out" / name)) << name << ": " << outcome.err;
    EXPECT_TRUE(
        sameValues(valuesOf(qzrun::readNpy((folder_ / "out" / name).string()).get()), {7, 8}))
        << name;
  }
}

TEST_F(QzrunMapTest, ShowsProgressOnATerminalOnly) {
  if (std::system("command -v script >/dev/null") != 0)
    GTEST_SKIP() << "no script(1) for a terminal";
  if (const std::string why = whyNoTerminal(); !why.empty()) GTEST_SKIP() << why;
  makeInputs({{"a.npy", 0}, {"b.npy", 0}});
  write("jobs", expand("{echo} 1\n# a comment\n{echo} 2\n"));
  // script(1) gives the command a terminal and copies what it shows to a file.
  const auto onTerminal = [&](const std::string& words) {
    // The command passes through two shells, so it is quoted twice: the inner quotes are for the
    // shell that script starts, the outer ones for the shell of std::system. The -e option hands
    // on the command's exit status, which the check below depends on. The cd makes the relative
    // inputs and the typescript file resolve inside the test's folder.
    const std::string command = "cd " + shellQuoted(folder_.string()) + " && script -qec " +
                                shellQuoted(shellQuoted(qzrunPath) + " " + words) +
                                " typescript >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << words;
    return slurp(folder_ / "typescript");
  };
  const std::string batch = onTerminal("--batch jobs");
  EXPECT_TRUE(contains(batch, "1/2  ")) << batch;
  EXPECT_TRUE(contains(batch, "line 3: ")) << batch;
  // A carriage return and the erase-to-end-of-line sequence remove the progress text, so that
  // result lines do not mix with it.
  EXPECT_TRUE(contains(batch, "\r\033[K")) << "the progress line is cleared";
  EXPECT_TRUE(contains(batch, "jobs:3: double 1x1: 2")) << batch;
  // The pattern keeps its own quotes so that qzrun expands it. The shell would otherwise pass two
  // file names, and map takes one argument naming its inputs.
  const std::string map = onTerminal("map " + shellQuoted(echoPath) + " 'in/*.npy'");
  EXPECT_TRUE(contains(map, "2/2  ")) << map;
  // Redirected, the same runs show no progress at all.
  EXPECT_EQ(run({"--batch", "jobs"}).err, "");
  // The summary goes to standard output in this form, so standard error stays empty when all goes
  // well.
  EXPECT_EQ(run({"map", "{echo}", "in/*.npy"}).err, "");
}

}  // namespace
