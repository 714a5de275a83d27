// qzrun run as a user runs it: results written to files, .npy inputs
// passed through, nothing written after a failure, images read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "npy.h"
#include "qzrun_fixture.h"
#include "values.h"

namespace {

using qzruntest::Outcome;
using qzruntest::QzrunTest;
using qzruntest::slurp;

namespace fs = std::filesystem;
using qzruntest::operator<<;
using qzruntest::sameValues;
using qzruntest::valuesOf;

// The echo module fills its result slot for a plain copy without looking at the count of results
// asked for, so a count of 0 still leaves an array for -o to write. Standard output must stay
// empty: the file is the only place the result goes.
TEST_F(QzrunTest, WritesTheResultWithNargoutZero) {
  const Outcome outcome = run({"--nargout", "0", "{echo}", "int8:[1 -2 3]", "-o", "out.npy"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  const qz::ArrayPtr result = qzrun::readNpy((folder_ / "out.npy").string());
  EXPECT_EQ(qzGetClassID(result.get()), qzINT8_CLASS);
  EXPECT_EQ(qz::dimsOf(result.get()), (std::vector<qzSize64>{1, 3}));
  EXPECT_TRUE(sameValues(valuesOf(result.get()), {1, -2, 3}));
}

TEST_F(QzrunTest, PassesNpyInputsThroughUnchanged) {
  // A C-order complex file comes back in Fortran order with the same elements.
  write("in.npy", qzruntest::npyFile("{'descr': '<c16', 'fortran_order': False, 'shape': (2, 2), }",
                                     qzruntest::bytesOf<double>({1, -1, 2, -2, 3, -3, 4, -4})));
  const Outcome outcome = run({"{echo}", "in.npy", "-o", "out.npy"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const std::string written = slurp(folder_ / "out.npy");
  // The input rows are [1 2; 3 4], stored by rows as 1 2 3 4. Read down the columns, the same
  // elements come as 1 3 2 4, and their imaginary parts as -1 -3 -2 -4.
  const qz::ArrayPtr result = qzrun::parseNpy(written, "out.npy");
  EXPECT_TRUE(qzIsComplex(result.get()));
  EXPECT_TRUE(sameValues(valuesOf(result.get()), {1, 3, 2, 4}));
  EXPECT_TRUE(sameValues(valuesOf(result.get(), true), {-1, -3, -2, -4}));
  // Formatting the parsed array again must give the same bytes, which ties down the header as well
  // as the values.
  EXPECT_EQ(written, qzrun::formatNpy(result.get()));
}

// Input 2 is the echo module's request number, and 2 makes it raise an error before any result
// exists.
TEST_F(QzrunTest, WritesNothingAfterAModuleError) {
  const Outcome outcome = run({"{echo}", "1", "2", "-o", "out.npy"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_FALSE(fs::exists(folder_ / "out.npy"));
}

#if QZRUN_IMAGES
TEST_F(QzrunTest, ReadsBackTheImagesItWrites) {
  // The 2 x 3 shape would show rows and columns swapped on either trip, which a square image could
  // hide less plainly.
  for (const std::string image : {"out.png", "out.tif"}) {
    ASSERT_EQ(run({"{echo}", "uint16:[1 2 3; 4 5 6]", "-o", image}).status, 0) << image;
    const Outcome outcome = run({"{echo}", image});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "uint16 2x3:\n  1  2  3\n  4  5  6\n") << image;
  }
}
#endif

}  // namespace
