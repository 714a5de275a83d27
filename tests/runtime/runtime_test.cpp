// The host stand-in: array creation and inspection in both widths, the
// error and warning service, ownership of arrays across a call, and loading.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "host/qz.h"
#include "moduletest.h"
#include "rows.h"

namespace {

using qztest::arrayOf;
using qztest::failedWith;
using qztest::scalar;
using qztest::succeeded;
using qztest::operator<<;

// Exercises the qz host from two sides: by calling its array functions directly, and by loading
// probe modules built for 32-bit and 64-bit sizes. A module test passes one of these codes as the
// first scalar argument, then any operands, and reads the answer from the CallResult: ok,
// identifier, warnings and result. The numbers are a contract with the probe, so a code changed
// here has to change there too; 11 is not used. Several tests touch state shared by the whole
// process, namely the poison switch, the live-array count and an environment variable. They
// therefore restore it or compare against a baseline taken just before the call.
enum Operation {
  opCopy = 0,
  opFormattedError = 1,
  opTextError = 2,
  opWarnTwice = 3,
  opAbandonArrays = 4,
  opErrorAfterResult = 5,
  opCount = 6,
  opDims = 7,
  opReturnInput = 8,
  opNumResults = 9,
  opCallCounter = 10,
  opCreate = 12,
  opRowsColumns = 13,
};

// The width is part of the module's name: 32 gives "probe32" and 64 gives "probe64".
std::string probePath(int width) { return qztest::testModulePath("probe" + std::to_string(width)); }

// One requested shape and what the host should make of it. The kept shape has at least two
// dimensions and no ones at its end beyond the second; count is the product of the dimensions, and
// 0 for an empty request.
struct ShapeCase {
  const char* name;
  std::vector<qzSize64> requested;
  std::vector<qzSize64> kept;
  qzSize64 count;
};

class ShapeTest : public ::testing::TestWithParam<ShapeCase> {};

// Asks for the same shape through the free functions and through the array's own members, so the
// two routes cannot drift apart.
TEST_P(ShapeTest, DimensionsAreKeptAsTheHostKeepsThem) {
  const ShapeCase& c = GetParam();
  qz::ArrayPtr array = qz::makeArray(qzUINT8_CLASS, c.requested);
  EXPECT_EQ(qz::dimsOf(array.get()), c.kept);
  EXPECT_EQ(qzGetNumberOfElements_w64(array.get()), c.count);
  EXPECT_EQ(qzGetNumberOfDimensions_w64(array.get()), c.kept.size());
  EXPECT_EQ(array->get_number_of_dimensions(), c.kept.size());
  EXPECT_EQ(array->get_dimensions()[0], c.kept[0]);
  // N folds every dimension after the first into one column count, so M times N must equal the
  // element count at any rank: {2, 3, 4, 5} gives 2 * 60 = 120.
  EXPECT_EQ(qzGetM_w64(array.get()) * qzGetN_w64(array.get()), c.count);
}

// Only ones at the end are dropped. {2, 1, 4} keeps its inner one, and {2, 3, 0, 1} loses the last
// 1 but keeps the 0, because dropping that too would turn an empty array into one of 6 elements.
// Short requests are filled up: {5} becomes 5 x 1 and {} becomes 0 x 0.
INSTANTIATE_TEST_SUITE_P(Shapes, ShapeTest,
                         ::testing::Values(ShapeCase{"none", {}, {0, 0}, 0},
                                           ShapeCase{"one", {5}, {5, 1}, 5},
                                           ShapeCase{"matrix", {2, 3}, {2, 3}, 6},
                                           ShapeCase{"trailingOnes", {2, 3, 1, 1}, {2, 3}, 6},
                                           ShapeCase{"innerOne", {2, 1, 4}, {2, 1, 4}, 8},
                                           ShapeCase{"scalar", {1, 1, 1}, {1, 1}, 1},
                                           ShapeCase{"emptyPlane", {0, 3, 2}, {0, 3, 2}, 0},
                                           ShapeCase{"trailingZero", {2, 3, 0}, {2, 3, 0}, 0},
                                           ShapeCase{"zeroThenOne", {2, 3, 0, 1}, {2, 3, 0}, 0},
                                           ShapeCase{"fourD", {2, 3, 4, 5}, {2, 3, 4, 5}, 120}),
                         qztest::RowName());

// Every class code, known or not: a code the host has no element size for is
// refused, and one it has makes an array of that class whose name leads back
// to the code (class prefixes and messages rely on it) and whose two parts
// start zeroed over their whole length. The sizes themselves are checked
// wherever a test builds an array from values of the element type.
TEST(Arrays, EveryCodeWithAnElementSizeMakesANamedZeroFilledArray) {
  // The range runs past both ends of the known codes, from -1 to four beyond qzUINT64_CLASS, so
  // that unknown codes take the refusal branch.
  for (int code = -1; code <= qzUINT64_CLASS + 4; ++code) {
    const auto classID = static_cast<qzClassID>(code);
    SCOPED_TRACE("class code " + std::to_string(code));
    const std::size_t size = qz::elementSize(classID);
    if (size == 0) {
      EXPECT_THROW(qz::makeArray(classID, {1, 1}), qz::HostError);
      continue;
    }
    // Complex, so that the imaginary part exists and can be checked as well. The 3 x 2 shape gives
    // the 6 elements that bound the byte loop below.
    qz::ArrayPtr array = qz::makeArray(classID, {3, 2}, qzCOMPLEX);
    EXPECT_EQ(qzGetClassID(array.get()), classID);
    EXPECT_EQ(qzGetElementSize(array.get()), size);
    EXPECT_EQ(qz::classFromName(qzGetClassName(array.get())), classID);
    EXPECT_TRUE(qzIsComplex(array.get()));
    const auto* real = static_cast<const unsigned char*>(qzGetData(array.get()));
    const auto* imag = static_cast<const unsigned char*>(qzGetImagData(array.get()));
    for (std::size_t i = 0; i < 6 * size; ++i) {
      // ASSERT leaves the whole test at the first byte that is not zero, so one bad array does not
      // produce a failure for each of its bytes; later codes are then not tried.
      ASSERT_EQ(real[i], 0);
      ASSERT_EQ(imag[i], 0);
    }
  }
}

TEST(Arrays, ClassesWithoutNumericDataAreRefused) {
  for (qzClassID classID : {qzUNKNOWN_CLASS, qzCELL_CLASS, qzSTRUCT_CLASS, qzVOID_CLASS,
                            static_cast<qzClassID>(16), static_cast<qzClassID>(-1)}) {
    // Caught by hand rather than with EXPECT_THROW because the identifier has to be checked, not
    // just the type of the exception.
    try {
      qz::makeArray(classID, {1, 1});
      ADD_FAILURE() << "class " << classID << " was created";
    } catch (const qz::HostError& error) {
      EXPECT_EQ(error.identifier(), "qz:createArray:badClass");
    }
  }
}

TEST(Arrays, OverflowingSizesAreRefusedNotWrapped) {
  // With an unsigned 64-bit size, huge is 2^63 - 1. Its square wraps to exactly 1, so an unchecked
  // multiplication would pass {huge, huge} off as a one-element array.
  const qzSize64 huge = std::numeric_limits<qzSize64>::max() / 2;
  EXPECT_THROW(qz::makeArray(qzDOUBLE_CLASS, {huge, 4}), qz::HostError);
  EXPECT_THROW(qz::makeArray(qzUINT8_CLASS, {huge, huge}), qz::HostError);
  // A zero dimension makes even huge others empty.
  EXPECT_EQ(qzGetNumberOfElements_w64(qz::makeArray(qzUINT8_CLASS, {huge, huge, 0}).get()), 0u);
}

TEST(Arrays, UninitialisedArraysCarryThePoisonPatternWhenAsked) {
  qz::setPoisonUninitialised(true);
  const qzSize64 dims[2] = {4, 4};
  qz::ArrayPtr array(qzCreateUninitNumericArray_w64(2, dims, qzUINT16_CLASS, qzREAL));
  // Switched off as soon as the array exists, so that uninitialised arrays made by later tests are
  // not filled with the pattern.
  qz::setPoisonUninitialised(false);
  for (std::uint16_t value : qztest::valuesOf<std::uint16_t>(array.get())) {
    EXPECT_EQ(value, 0xA5A5);
  }
}

TEST(Arrays, ScalarIsTheFirstRealElementAndZeroWhenEmpty) {
  EXPECT_EQ(qzGetScalar(arrayOf<double>(qzDOUBLE_CLASS, {1, 2}, {-2.5, 7}).get()), -2.5);
  EXPECT_EQ(qzGetScalar(arrayOf<float>(qzSINGLE_CLASS, {1, 1}, {0.5f}).get()), 0.5);
  // Read as unsigned, this byte would come out as 251.
  EXPECT_EQ(qzGetScalar(arrayOf<std::int8_t>(qzINT8_CLASS, {1, 1}, {-5}).get()), -5.0);
  // The largest 32-bit value is exact in a double; read as signed it would come out as -1.
  EXPECT_EQ(qzGetScalar(arrayOf<std::uint32_t>(qzUINT32_CLASS, {1, 1}, {4294967295u}).get()),
            4294967295.0);
  EXPECT_EQ(qzGetScalar(arrayOf<std::uint8_t>(qzLOGICAL_CLASS, {1, 1}, {1}).get()), 1.0);
  // A NaN compares unequal even to itself, so EXPECT_EQ cannot be used here.
  EXPECT_TRUE(std::isnan(qzGetScalar(scalar(std::nan("")).get())));
  EXPECT_EQ(qzGetScalar(qz::makeArray(qzDOUBLE_CLASS, {0, 0}).get()), 0.0);
  EXPECT_EQ(qzGetScalar(qz::makeArray(qzDOUBLE_CLASS, {1, 0}).get()), 0.0);
}

// The same requests through modules of both widths get the same answers.
class WidthTest : public ::testing::TestWithParam<int> {
 protected:
  // GoogleTest builds a new fixture for each test, so each test loads the module of its width and
  // unloads it when it ends.
  qz::Module module{probePath(GetParam())};
};

TEST_P(WidthTest, DimensionsCountAndRowsColumnsAgree) {
  qz::ArrayPtr array = qz::makeArray(qzINT16_CLASS, {2, 3, 4});
  // The scalar is a temporary that is destroyed at the end of this statement. That is long enough
  // for the call, but its pointer must not be kept for later.
  qz::CallResult dims = module.call({scalar(opDims).get(), array.get()});
  ASSERT_TRUE(succeeded(dims));
  EXPECT_EQ(qztest::valuesOf<double>(dims.result.get()), (std::vector<double>{2, 3, 4}));

  qz::CallResult count = module.call({scalar(opCount).get(), array.get()});
  ASSERT_TRUE(succeeded(count));
  EXPECT_EQ(qzGetScalar(count.result.get()), 24.0);

  qz::CallResult rowsColumns = module.call({scalar(opRowsColumns).get(), array.get()});
  ASSERT_TRUE(succeeded(rowsColumns));
  // Two rows, and 3 * 4 = 12 columns.
  EXPECT_EQ(qztest::valuesOf<double>(rowsColumns.result.get()), (std::vector<double>{2, 12}));
}

TEST_P(WidthTest, CreatesArraysWithTheRequestedShapeAndClass) {
  // The class code and the dimensions travel as ordinary numeric arguments. The last 1 of {3, 1,
  // 2, 1} is dropped, just as when the host is asked directly.
  qz::CallResult made = module.call(
      {scalar(opCreate).get(), scalar(qzUINT16_CLASS).get(), qztest::row({3, 1, 2, 1}).get()});
  ASSERT_TRUE(succeeded(made));
  EXPECT_EQ(qzGetClassID(made.result.get()), qzUINT16_CLASS);
  EXPECT_EQ(qz::dimsOf(made.result.get()), (std::vector<qzSize64>{3, 1, 2}));
}

TEST_P(WidthTest, CopiesEveryElement) {
  // 4000000000 lies above 2^31 - 1, so a copy that went through signed 32-bit values would show.
  qz::ArrayPtr source = arrayOf<std::uint32_t>(qzUINT32_CLASS, {2, 2}, {1, 2, 3, 4000000000u});
  qz::CallResult copy = module.call({scalar(opCopy).get(), source.get()});
  ASSERT_TRUE(succeeded(copy));
  EXPECT_EQ(qztest::valuesOf<std::uint32_t>(copy.result.get()),
            qztest::valuesOf<std::uint32_t>(source.get()));
}

INSTANTIATE_TEST_SUITE_P(BothWidths, WidthTest, ::testing::Values(32, 64),
                         [](const auto& testCase) { return "w" + std::to_string(testCase.param); });

TEST(Widths, A32BitModuleGetsAnErrorForADimensionBeyondItsRange) {
  // Zero rows keep the array free of data. 3000000000 would fit an unsigned 32-bit number but not
  // a signed one, whose limit is 2147483647.
  qz::ArrayPtr array = qz::makeArray(qzDOUBLE_CLASS, {0, 3000000000u});
  qz::Module narrow(probePath(32));
  EXPECT_TRUE(failedWith(narrow.call({scalar(opDims).get(), array.get()}), "qz:sizeExceeds32Bit",
                         "The array has more elements, or a larger dimension, than a module "
                         "built for 32-bit sizes can address."));
  EXPECT_FALSE(narrow.call({scalar(opRowsColumns).get(), array.get()}).ok);

  qz::Module wide(probePath(64));
  qz::CallResult dims = wide.call({scalar(opDims).get(), array.get()});
  ASSERT_TRUE(succeeded(dims));
  EXPECT_EQ(qztest::valuesOf<double>(dims.result.get()), (std::vector<double>{0, 3e9}));
}

// An empty array whose dimensions and element count all fit, but whose column
// count (65536 x 65536 = 2^32) does not: the column count is an error, never
// the wrapped 0.
TEST(Widths, A32BitModuleGetsAnErrorForAColumnCountBeyondItsRange) {
  qz::ArrayPtr array = qz::makeArray(qzUINT8_CLASS, {0, 65536, 65536});
  qz::Module narrow(probePath(32));
  qz::CallResult dims = narrow.call({scalar(opDims).get(), array.get()});
  // Each dimension fits on its own, so this call has to succeed; that pins the error below on the
  // column product alone.
  ASSERT_TRUE(succeeded(dims));
  EXPECT_EQ(qztest::valuesOf<double>(dims.result.get()), (std::vector<double>{0, 65536, 65536}));
  EXPECT_TRUE(failedWith(narrow.call({scalar(opRowsColumns).get(), array.get()}),
                         "qz:sizeExceeds32Bit",
                         "The array has more columns than a module built for 32-bit sizes can "
                         "address."));

  qz::Module wide(probePath(64));
  qz::CallResult rowsColumns = wide.call({scalar(opRowsColumns).get(), array.get()});
  ASSERT_TRUE(succeeded(rowsColumns));
  EXPECT_EQ(qztest::valuesOf<double>(rowsColumns.result.get()),
            (std::vector<double>{0, 4294967296.0}));
}

TEST(Widths, A32BitModuleGetsAnErrorForAnElementCountBeyondItsRange) {
  if (sizeof(void*) < 8) GTEST_SKIP() << "needs a 2 GiB array";
  // 2^31 logical elements: zero-filled, so the memory is never touched.
  qz::ArrayPtr array = qz::makeArray(qzLOGICAL_CLASS, {65536, 32768});
  qz::Module narrow(probePath(32));
  qz::CallResult count = narrow.call({scalar(opCount).get(), array.get()});
  EXPECT_FALSE(count.ok);
  EXPECT_EQ(count.identifier, "qz:sizeExceeds32Bit");

  qz::Module wide(probePath(64));
  qz::CallResult wideCount = wide.call({scalar(opCount).get(), array.get()});
  ASSERT_TRUE(succeeded(wideCount));
  EXPECT_EQ(qzGetScalar(wideCount.result.get()), 2147483648.0);
}

// The edge of the 32-bit signed width: 2^31 - 1 is the largest dimension and
// element count it can address, 2^31 the first it cannot. Empty arrays
// carry the dimensions with no memory; the counts need 2 GiB of zeros,
// which are never touched.
struct WidthEdgeCase {
  const char* name;
  std::vector<qzSize64> dims;
  // Whether the 32-bit module is expected to answer; the 64-bit one must answer for every row.
  bool fits;
  // Set where the element count is not zero, so that the row is skipped when pointers are narrower
  // than 8 bytes.
  bool needsMemory;
};

class WidthEdge : public ::testing::TestWithParam<WidthEdgeCase> {};

TEST_P(WidthEdge, A32BitModuleAddressesExactlyWhatItsWidthHolds) {
  const WidthEdgeCase& c = GetParam();
  if (c.needsMemory && sizeof(void*) < 8) GTEST_SKIP() << "needs a 2 GiB array";
  qz::ArrayPtr array = qz::makeArray(qzLOGICAL_CLASS, c.dims);
  std::vector<double> dims(c.dims.begin(), c.dims.end());
  // Worked out in double, the type the module answers in; the products here are far below 2^53 and
  // so exact.
  double count = 1;
  for (const qzSize64 d : c.dims) count *= static_cast<double>(d);
  for (const int width : {32, 64}) {
    qz::Module module(probePath(width));
    const qz::CallResult seenDims = module.call({scalar(opDims).get(), array.get()});
    const qz::CallResult seenCount = module.call({scalar(opCount).get(), array.get()});
    if (width == 32 && !c.fits) {
      EXPECT_EQ(seenDims.identifier, "qz:sizeExceeds32Bit");
      // The count is refused as well, although for {0, 2147483648} it is 0: one dimension out of
      // range is enough.
      EXPECT_EQ(seenCount.identifier, "qz:sizeExceeds32Bit");
      continue;
    }
    ASSERT_TRUE(succeeded(seenDims)) << "width " << width;
    ASSERT_TRUE(succeeded(seenCount)) << "width " << width;
    EXPECT_EQ(qztest::valuesOf<double>(seenDims.result.get()), dims) << "width " << width;
    EXPECT_EQ(qzGetScalar(seenCount.result.get()), count) << "width " << width;
  }
}

// The first element count past the limit, 2^31, has no row here because the 65536 x 32768 test
// above covers it.
INSTANTIATE_TEST_SUITE_P(
    Widths, WidthEdge,
    ::testing::Values(WidthEdgeCase{"DimensionBelowTheLimit", {0, 2147483646}, true, false},
                      WidthEdgeCase{"DimensionAtTheLimit", {2147483647, 0}, true, false},
                      WidthEdgeCase{"DimensionPastTheLimit", {0, 2147483648u}, false, false},
                      WidthEdgeCase{"CountAtTheLimit", {2147483647, 1}, true, true},
                      WidthEdgeCase{"CountAtTheLimitAcross", {1, 2147483647}, true, true}),
    qztest::RowName());

TEST(Messages, ErrorsCarryIdentifierAndFormattedText) {
  qz::Module module(probePath(64));
  EXPECT_TRUE(failedWith(module.call({scalar(opFormattedError).get()}), "probe:formatted",
                         "value 7 of seven"));
}

TEST(Messages, AnErrorTextIsNeverUsedAsAFormat) {
  qz::Module module(probePath(64));
  // Used as a format, this text would make %s and %n look for arguments that were not passed; it
  // has to come back character for character.
  EXPECT_TRUE(failedWith(module.call({scalar(opTextError).get()}), "", "100%s done %n"));
}

TEST(Messages, WarningsAreRecordedInOrderAndTheCallGoesOn) {
  qz::Module module(probePath(64));
  qz::CallResult outcome = module.call({scalar(opWarnTwice).get()});
  ASSERT_TRUE(succeeded(outcome));
  EXPECT_EQ(outcome.warnings, (std::vector<std::string>{"first %s warning", "second warning"}));
  EXPECT_EQ(qzGetScalar(outcome.result.get()), 3.0);
}

// The live-array count shows every free in every build; LeakSanitizer, in
// the sanitizer build, proves the memory went back too.
TEST(Ownership, ArraysTheModuleDidNotReturnAreFreedByTheHost) {
  qz::Module module(probePath(64));
  qz::ArrayPtr operation = scalar(opAbandonArrays);
  // Taken once the operation array exists, so the baseline includes it and any difference comes
  // from the call.
  const std::size_t live = qz::liveArrayCount();
  for (int numResults : {0, 1, 2}) {
    qz::CallResult outcome = module.call({operation.get()}, numResults);
    ASSERT_TRUE(succeeded(outcome));
    EXPECT_EQ(qzGetScalar(outcome.result.get()), 4.0);
    // The outcome still owns its result here, even when 0 results were requested. It is released
    // at the end of each round, which is why the check after the loop expects the plain baseline.
    EXPECT_EQ(qz::liveArrayCount(), live + 1) << "the result alone lives on";
  }
  EXPECT_EQ(qz::liveArrayCount(), live);
}

TEST(Ownership, AResultStoredBeforeAnErrorIsFreedNotHandedOver) {
  qz::Module module(probePath(64));
  qz::ArrayPtr operation = scalar(opErrorAfterResult);
  const std::size_t live = qz::liveArrayCount();
  EXPECT_TRUE(
      failedWith(module.call({operation.get()}), "probe:late", "Failed after storing a result."));
  // The CallResult was a temporary of the statement above and is already gone, so a surplus here
  // would be an array that was not freed.
  EXPECT_EQ(qz::liveArrayCount(), live);
}

TEST(Ownership, ReturningAnInputIsAnErrorAndTheInputSurvives) {
  qz::Module module(probePath(64));
  qz::ArrayPtr operation = scalar(opReturnInput);
  qz::ArrayPtr input = scalar(9);
  const std::size_t live = qz::liveArrayCount();
  EXPECT_TRUE(failedWith(module.call({operation.get(), input.get()}), "qz:call:foreignResult",
                         "The module returned an array that it did not create."));
  // Reading the input after the call shows that it was neither freed nor changed. Handing it over
  // as a result would have given it two owners.
  EXPECT_EQ(qzGetScalar(input.get()), 9.0);
  EXPECT_EQ(qz::liveArrayCount(), live);
}

TEST(Calls, TheCountOfResultsRequestedReachesTheModuleAndSlotOneAlwaysExists) {
  qz::Module module(probePath(64));
  for (int numResults : {0, 1, 3}) {
    qz::CallResult outcome = module.call({scalar(opNumResults).get()}, numResults);
    ASSERT_TRUE(succeeded(outcome));
    // The module answers with the number it was asked for, so a request for 0 results still has to
    // bring back an array holding 0.
    EXPECT_EQ(qzGetScalar(outcome.result.get()), numResults);
  }
}

TEST(Loading, StaticStateLivesUntilUnloadAndUnloadingRunsExitHandlers) {
  const std::string report =
      ::testing::TempDir() + "probe-exit-" + std::to_string(getpid()) + ".txt";
  // Removes a leftover report, so that the line read later can only come from this run.
  std::remove(report.c_str());
  ::setenv("QZ_PROBE_EXIT_FILE", report.c_str(), 1);
  {
    // The inner block matters: leaving it unloads the module, which writes the report. The
    // variable must still be set at that moment, and the file can be read only afterwards.
    qz::Module module(probePath(32));
    for (double expected : {1.0, 2.0, 3.0}) {
      EXPECT_EQ(qzGetScalar(module.call({scalar(opCallCounter).get()}).result.get()), expected);
    }
  }
  ::unsetenv("QZ_PROBE_EXIT_FILE");
  std::ifstream file(report);
  std::string line;
  // If no report was written, line stays empty and the comparison fails.
  std::getline(file, line);
  EXPECT_EQ(line, "unloaded after 3 calls");

  // After the unload the count starts again at 1 instead of going on to 4, so the static state was
  // really discarded.
  qz::Module again(probePath(32));
  EXPECT_EQ(qzGetScalar(again.call({scalar(opCallCounter).get()}).result.get()), 1.0);
}

TEST(Loading, FilesThatAreNotModulesAreClearErrors) {
  const std::string text =
      ::testing::TempDir() + "not-a-module-" + std::to_string(getpid()) + ".so";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // load is tried.
  std::ofstream(text) << "just text\n";
  EXPECT_THROW(qz::Module(::testing::TempDir() + "missing.so"), qz::LoadError);
  // The braces are needed: with parentheses this would declare a new variable called text instead
  // of loading the file.
  EXPECT_THROW(qz::Module{text}, qz::LoadError);
  try {
    // Unlike the text file, this is a real library, so the load has to get as far as looking for
    // the entry point.
    qz::Module library(QZ_TEST_LIBQZ);
    ADD_FAILURE() << "a library without an entry point loaded as a module";
  } catch (const qz::LoadError& error) {
    // The message must name the missing function, which tells this failure apart from a file that
    // could not be opened.
    EXPECT_NE(std::string(error.what()).find("no zubFunction"), std::string::npos) << error.what();
  }
}

}  // namespace
