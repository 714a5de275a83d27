// pixquot through the host stand-in's real loader: the results of every
// class at the cases that matter, the checks and their messages in order,
// complex arguments, shapes, and the result slot.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "equality.h"
#include "everytarget.h"
#include "moduletest.h"
#include "pixquot/classtraits.h"
#include "pixquottest.h"
#include "rows.h"

namespace {

using pixquot::DivisionClasses;
using qztest::operator<<;
using qztest::callModule;
using qztest::failedWith;
using qztest::succeeded;

// The wrapper stand-in may offer its own image functions, whose results are
// its own; these tests are about the module's kernels, so they ask it to offer
// none. Unwritten result elements show up as a byte pattern. Both are set
// before the module is first loaded.
const bool environmentSet = [] {
  // The initialiser runs before main, while pixquot() is first called inside a test body, which is
  // what puts both settings ahead of the load. The last argument 1 makes setenv replace a value
  // inherited from the shell.
  setenv("SPRAX_OFFER", "none", 1);
  qz::setPoisonUninitialised(true);
  return true;
}();

// Kept as a function rather than a namespace-scope reference, so that the module is asked for only
// once a test runs, after environmentSet has been initialised.
qz::Module& pixquot() { return qztest::sharedModule("pixquot"); }

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
const char* const imaginaryWarning = "Ignoring imaginary part of input.";

// An array of the class holding the values; for a class pixquot does not
// divide, zeros.
qz::ArrayPtr arrayOf(qzClassID classID, const std::vector<qzSize64>& dims,
                     const std::vector<double>& values, qzComplexity complexity = qzREAL) {
  // The dims alone fix the size of the array, so values may be shorter, as in the refusal rows
  // that pass none, but must never be longer: the loops below write values.size() elements without
  // a check.
  qz::ArrayPtr array = qz::makeArray(classID, dims, complexity);
  // The visitor turns the run-time class into a type. Classes outside DivisionClasses, such as the
  // int64 and char ones of the refusal rows, leave the array as makeArray built it, whatever
  // values holds.
  pixquot::visitClass(DivisionClasses{}, classID, [&](auto cls) {
    using T = typename decltype(cls)::operand;
    T* data = qz::dataOf<T>(array.get());
    // Each value must fit the operand type, because converting an out-of-range double to an
    // integer type is undefined.
    for (std::size_t i = 0; i < values.size(); ++i) data[i] = static_cast<T>(values[i]);
    if (complexity == qzCOMPLEX) {
      T* imag = qz::imagOf<T>(array.get());
      // Alternates 1, 2, 1, 2 over the given values only; a complex array made with no values
      // keeps the imaginary part it was created with.
      for (std::size_t i = 0; i < values.size(); ++i) imag[i] = static_cast<T>(i % 2 + 1);
    }
  });
  return array;
}

// Reads the class from the array itself, so the double result of a logical division is read as
// doubles and not as logicals. Integers of up to 32 bits and singles convert to double exactly, so
// comparing the widened values loses nothing. An array of a class outside DivisionClasses gives an
// empty list.
std::vector<double> doublesOf(const qzArray* array) {
  std::vector<double> values;
  pixquot::visitClass(DivisionClasses{}, qzGetClassID(array), [&](auto cls) {
    for (auto v : qztest::valuesOf<typename decltype(cls)::operand>(array)) {
      values.push_back(static_cast<double>(v));
    }
  });
  return values;
}

::testing::AssertionResult holds(const qzArray* result, const std::vector<double>& expected) {
  // Some rows expect NaN, which == never finds equal to itself, so the comparison is left to
  // sameValues.
  return qztest::sameValues(doublesOf(result), expected);
}

// Logical operands divide by the floating rule: 1/0 is infinity and 0/0 is NaN, which only a
// floating result can hold. The other classes pixquot divides keep their own class.
qzClassID resultClassOf(qzClassID classID) {
  return classID == qzLOGICAL_CLASS ? qzDOUBLE_CLASS : classID;
}

// One class with its divisions: element i of the three lists is one dividend, its divisor and the
// expected quotient. The lists must be of equal length, since the number of dividends sizes both
// arrays.
struct ValueRow {
  const char* name;
  qzClassID classID;
  std::vector<double> dividends;
  std::vector<double> divisors;
  std::vector<double> expected;
};

class PixquotValues : public ::testing::TestWithParam<ValueRow> {};

TEST_P(PixquotValues, DividesByTheRuleOfTheClass) {
  const ValueRow& row = GetParam();
  const std::vector<qzSize64> dims = {1, row.dividends.size()};
  qz::ArrayPtr a = arrayOf(row.classID, dims, row.dividends);
  qz::ArrayPtr b = arrayOf(row.classID, dims, row.divisors);
  // The arrays keep ownership of the operands; the call is only lent the pointers.
  const qz::CallResult outcome = callModule(pixquot(), {a.get(), b.get()});
  ASSERT_TRUE(succeeded(outcome));
  EXPECT_EQ(qzGetClassID(outcome.result.get()), resultClassOf(row.classID));
  EXPECT_EQ(qz::dimsOf(outcome.result.get()), dims);
  EXPECT_TRUE(holds(outcome.result.get(), row.expected));
  // Division by zero and saturation are ordinary results here, so even the rows full of them must
  // pass without a warning.
  EXPECT_TRUE(outcome.warnings.empty());
}

// Integer quotients round to nearest with ties away from zero: uint8 5/2 is 2.5 and gives 3, int8
// -7/2 is -3.5 and gives -4, while -1/3 gives 0. What leaves the range is clamped: int8 -128/-1 is
// 128 and gives 127. A zero divisor gives the maximum for a positive dividend, the minimum for a
// negative one and 0 for zero. The floating classes follow IEEE division, where the sign of a zero
// divisor counts: 1/-0.0 is minus infinity.
INSTANTIATE_TEST_SUITE_P(
    Rows, PixquotValues,
    ::testing::Values(
        ValueRow{"Uint8",
                 qzUINT8_CLASS,
                 {200, 0, 5, 3, 1, 2, 255, 255},
                 {0, 0, 2, 2, 3, 3, 1, 2},
                 {255, 0, 3, 2, 0, 1, 255, 128}},
        ValueRow{"Int8",
                 qzINT8_CLASS,
                 {5, -5, 0, -128, -128, -7, 7, -1, 0, 127},
                 {0, 0, 0, -1, 1, 2, -2, 3, -5, -1},
                 {127, -128, 0, 127, -128, -4, -4, 0, 0, -127}},
        ValueRow{"Int16",
                 qzINT16_CLASS,
                 {-32768, 32767, 7, -7, 0, 5, -5},
                 {-1, -1, 0, 0, 0, 2, 2},
                 {32767, -32767, 32767, -32768, 0, 3, -3}},
        ValueRow{"Uint16",
                 qzUINT16_CLASS,
                 {65535, 65535, 0, 1, 65534},
                 {0, 2, 0, 2, 65535},
                 {65535, 32768, 0, 1, 1}},
        ValueRow{"Int32",
                 qzINT32_CLASS,
                 {-2147483648.0, -9, 9, 5, -5, 0, 2147483647, -2147483648.0},
                 {-1, 2, 2, 0, 0, 0, -1, 1},
                 {2147483647, -5, 5, 2147483647, -2147483648.0, 0, -2147483647, -2147483648.0}},
        ValueRow{"Uint32",
                 qzUINT32_CLASS,
                 {4294967295.0, 4294967295.0, 7, 0, 3},
                 {1, 2, 0, 0, 4294967295.0},
                 {4294967295.0, 2147483648.0, 4294967295.0, 0, 0}},
        ValueRow{"Double",
                 qzDOUBLE_CLASS,
                 {1, -1, 1, -1, 0, inf, nan, 1, 6},
                 {0, 0, -0.0, -0.0, 0, inf, 2, 3, -3},
                 {inf, -inf, -inf, inf, nan, nan, nan, 1.0 / 3.0, -2}},
        // 0x1.555556p-2 is the single nearest to one third; below 2^-126 the
        // singles are subnormal, down to 2^-149, and then zero.
        ValueRow{"Single",
                 qzSINGLE_CLASS,
                 {1, 3e38f, 0, 1, 1, 0x1p-126f, 0x1p-126f},
                 {3, 0.001f, 0, -0.0, 0x1p127, 0x1p23, 0x1p100},
                 {0x1.555556p-2, inf, nan, -inf, 0x1p-127, 0x1p-149, 0}},
        ValueRow{"Logical", qzLOGICAL_CLASS, {1, 0, 1, 0}, {0, 0, 1, 1}, {inf, nan, 1.0, 0.0}}),
    qztest::RowName());

// Describes an input by what the checks look at, without element values. Rows leave out the
// complexity when the input is real.
struct Argument {
  qzClassID classID;
  std::vector<qzSize64> dims;
  qzComplexity complexity = qzREAL;
};

// A call that must fail, with the identifier and message expected of it. The warnings field counts
// those given before the error, which shows where the imaginary-part warning stands among the
// checks.
struct RefusalRow {
  const char* name;
  std::vector<Argument> arguments;
  const char* identifier;
  const char* message;
  std::size_t warnings;
};

class PixquotRefusals : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(PixquotRefusals, StopAtTheFirstBrokenCheck) {
  const RefusalRow& row = GetParam();
  // Two lists, because the call takes bare pointers: arrays owns the inputs and has to outlive the
  // call, and inputs only refers to them.
  std::vector<qz::ArrayPtr> arrays;
  std::vector<const qzArray*> inputs;
  for (const Argument& argument : row.arguments) {
    arrays.push_back(arrayOf(argument.classID, argument.dims, {}, argument.complexity));
    inputs.push_back(arrays.back().get());
  }
  const qz::CallResult outcome = pixquot().call(inputs);
  EXPECT_TRUE(failedWith(outcome, row.identifier, row.message));
  EXPECT_EQ(outcome.warnings.size(), row.warnings);
}

// The identifiers for a wrong number of inputs carry pixratio and the later ones pixquot; the rows
// expect them in exactly this form.
constexpr const char* tooFew = "Fotrel:pixratio:tooFewInputs";
constexpr const char* tooMany = "Fotrel:pixratio:tooManyInputs";
constexpr const char* classMismatch = "Fotrel:pixquot:classMismatch";
constexpr const char* sizeMismatch = "Fotrel:pixquot:sizeMismatch";
constexpr const char* unsupported = "Fotrel:pixquot:unsuppDataType";
constexpr const char* classText = "Input argument 2 must have the class of input argument 1.";
constexpr const char* sizeText = "Input argument 2 must have the size of input argument 1.";

// Rows that break several checks at once pin the order: number of inputs, class, size, the
// imaginary-part warning, then supported class. Three mismatched inputs are only too many, and
// uint16 against a double of another size is a class mismatch. Complex inputs of different class
// or size fail with no warning, whereas complex int64 warns once and then fails. Sizes must agree
// in every dimension: neither a 1-by-1 divisor nor a 1-by-6 one for a 2-by-3 dividend is accepted,
// and empty arrays are checked like others.
INSTANTIATE_TEST_SUITE_P(
    Rows, PixquotRefusals,
    ::testing::Values(
        RefusalRow{"NoInputs", {}, tooFew, "Too few inputs.", 0},
        RefusalRow{"OneInput", {{qzUINT8_CLASS, {2, 2}}}, tooFew, "Too few inputs.", 0},
        RefusalRow{"OneInt64Input", {{qzINT64_CLASS, {2, 2}}}, tooFew, "Too few inputs.", 0},
        RefusalRow{"ThreeInputs",
                   {{qzUINT8_CLASS, {2, 2}}, {qzUINT8_CLASS, {2, 2}}, {qzUINT8_CLASS, {2, 2}}},
                   tooMany,
                   "Too many inputs.",
                   0},
        RefusalRow{"ThreeMismatchedInputs",
                   {{qzINT64_CLASS, {2, 2}}, {qzUINT8_CLASS, {3, 1}}, {qzCHAR_CLASS, {1, 1}}},
                   tooMany,
                   "Too many inputs.",
                   0},
        RefusalRow{"DivisorOfAnotherClass",
                   {{qzUINT8_CLASS, {2, 2}}, {qzINT8_CLASS, {2, 2}}},
                   classMismatch,
                   classText,
                   0},
        RefusalRow{"LogicalByDouble",
                   {{qzLOGICAL_CLASS, {2, 2}}, {qzDOUBLE_CLASS, {2, 2}}},
                   classMismatch,
                   classText,
                   0},
        RefusalRow{"ClassBeforeSize",
                   {{qzUINT16_CLASS, {2, 2}}, {qzDOUBLE_CLASS, {3, 3}}},
                   classMismatch,
                   classText,
                   0},
        RefusalRow{"ComplexOfAnotherClass",
                   {{qzDOUBLE_CLASS, {2, 2}, qzCOMPLEX}, {qzSINGLE_CLASS, {2, 2}}},
                   classMismatch,
                   classText,
                   0},
        RefusalRow{"DivisorTransposed",
                   {{qzUINT16_CLASS, {2, 3}}, {qzUINT16_CLASS, {3, 2}}},
                   sizeMismatch,
                   sizeText,
                   0},
        RefusalRow{"DivisorReshaped",
                   {{qzUINT16_CLASS, {2, 3}}, {qzUINT16_CLASS, {1, 6}}},
                   sizeMismatch,
                   sizeText,
                   0},
        RefusalRow{"DivisorSmaller",
                   {{qzDOUBLE_CLASS, {4, 4}}, {qzDOUBLE_CLASS, {1, 1}}},
                   sizeMismatch,
                   sizeText,
                   0},
        RefusalRow{"DivisorWithFewerDimensions",
                   {{qzINT32_CLASS, {2, 3, 4}}, {qzINT32_CLASS, {2, 3}}},
                   sizeMismatch,
                   sizeText,
                   0},
        RefusalRow{"DivisorWithMoreDimensions",
                   {{qzINT32_CLASS, {2, 3}}, {qzINT32_CLASS, {2, 3, 2}}},
                   sizeMismatch,
                   sizeText,
                   0},
        RefusalRow{"EmptyOfAnotherShape",
                   {{qzDOUBLE_CLASS, {0, 3}}, {qzDOUBLE_CLASS, {3, 0}}},
                   sizeMismatch,
                   sizeText,
                   0},
        RefusalRow{"ComplexOfAnotherSize",
                   {{qzUINT8_CLASS, {2, 2}}, {qzUINT8_CLASS, {2, 1}, qzCOMPLEX}},
                   sizeMismatch,
                   sizeText,
                   0},
        RefusalRow{"Int64",
                   {{qzINT64_CLASS, {2, 2}}, {qzINT64_CLASS, {2, 2}}},
                   unsupported,
                   "Unsupported data type.",
                   0},
        RefusalRow{"EmptyInt64",
                   {{qzINT64_CLASS, {0, 0}}, {qzINT64_CLASS, {0, 0}}},
                   unsupported,
                   "Unsupported data type.",
                   0},
        RefusalRow{"Uint64",
                   {{qzUINT64_CLASS, {3, 1}}, {qzUINT64_CLASS, {3, 1}}},
                   unsupported,
                   "Unsupported data type.",
                   0},
        RefusalRow{"Char",
                   {{qzCHAR_CLASS, {1, 5}}, {qzCHAR_CLASS, {1, 5}}},
                   unsupported,
                   "Unsupported data type.",
                   0},
        RefusalRow{"ComplexInt64WarnsFirst",
                   {{qzINT64_CLASS, {2, 2}, qzCOMPLEX}, {qzINT64_CLASS, {2, 2}}},
                   unsupported,
                   "Unsupported data type.",
                   1}),
    qztest::RowName());

// Says which of the two operands carries an imaginary part, and in which class they are divided.
struct ComplexRow {
  const char* name;
  qzClassID classID;
  qzComplexity dividend;
  qzComplexity divisor;
};

class PixquotComplex : public ::testing::TestWithParam<ComplexRow> {};

// The imaginary parts hold 1 and 2, which would change every quotient.
TEST_P(PixquotComplex, DividesRealPartsAndWarnsOnce) {
  const ComplexRow& row = GetParam();
  qz::ArrayPtr a = arrayOf(row.classID, {2, 2}, {8, -6, 5, 0}, row.dividend);
  qz::ArrayPtr b = arrayOf(row.classID, {2, 2}, {2, 4, -2, 3}, row.divisor);
  const qz::CallResult outcome = callModule(pixquot(), {a.get(), b.get()});
  ASSERT_TRUE(succeeded(outcome));
  // The result must be real even when both operands are complex, not complex with a zero imaginary
  // part.
  EXPECT_FALSE(qzIsComplex(outcome.result.get()));
  // The real quotients are 4, -1.5, -2.5 and 0. Double keeps them; int16 rounds the two ties away
  // from zero, to -2 and -3.
  const std::vector<double> expected = row.classID == qzDOUBLE_CLASS
                                           ? std::vector<double>{4, -1.5, -2.5, 0}
                                           : std::vector<double>{4, -2, -3, 0};
  EXPECT_TRUE(holds(outcome.result.get(), expected));
  // Compares the whole list, so a second warning when both operands are complex would fail as
  // surely as a missing one.
  EXPECT_EQ(outcome.warnings, std::vector<std::string>{imaginaryWarning});
}

// The int16 row takes the same path through the integer rule, so that the imaginary part is seen
// to be ignored by both kinds of division.
INSTANTIATE_TEST_SUITE_P(
    Rows, PixquotComplex,
    ::testing::Values(ComplexRow{"Dividend", qzDOUBLE_CLASS, qzCOMPLEX, qzREAL},
                      ComplexRow{"Divisor", qzDOUBLE_CLASS, qzREAL, qzCOMPLEX},
                      ComplexRow{"Both", qzDOUBLE_CLASS, qzCOMPLEX, qzCOMPLEX},
                      ComplexRow{"BothInt16", qzINT16_CLASS, qzCOMPLEX, qzCOMPLEX}),
    qztest::RowName());

struct ShapeRow {
  const char* name;
  qzClassID classID;
  std::vector<qzSize64> dims;
};

class PixquotShapes : public ::testing::TestWithParam<ShapeRow> {};

// Random operands, zero divisors and ties among them, on every compiled
// target; the result keeps the dividend's dimensions and every element
// follows the rule.
TEST_P(PixquotShapes, ResultKeepsTheDimensions) {
  const ShapeRow& row = GetParam();
  qz::ArrayPtr a = qz::makeArray(row.classID, row.dims);
  qz::ArrayPtr b = qz::makeArray(row.classID, row.dims);
  // The product of the dimensions, and so 0 as soon as one of them is 0.
  const std::size_t count = qzGetNumberOfElements_w64(a.get());
  pixquot::visitClass(DivisionClasses{}, row.classID, [&](auto cls) {
    using T = typename decltype(cls)::operand;
    // Seeding with the element count gives a row the same operands on every run, so a failure can
    // be repeated.
    std::mt19937_64 rng(count);
    std::vector<T> dividends;
    std::vector<T> divisors;
    // For integer operands the kind of pair goes by index modulo 4, so the 1-by-1 row gets a
    // single unconstrained pair, and ties and zero divisors come only with larger shapes.
    pixquottest::samplePairs(count, rng, dividends, divisors);
    std::copy(dividends.begin(), dividends.end(), qz::dataOf<T>(a.get()));
    std::copy(divisors.begin(), divisors.end(), qz::dataOf<T>(b.get()));
  });

  // The operands are built once, outside the lambda, so that each target divides the same values.
  // A failed ASSERT inside returns from the lambda alone, not from the test.
  qztest::onEveryTarget([&] {
    const qz::CallResult outcome = callModule(pixquot(), {a.get(), b.get()});
    ASSERT_TRUE(succeeded(outcome));
    EXPECT_EQ(qzGetClassID(outcome.result.get()), resultClassOf(row.classID));
    EXPECT_EQ(qz::dimsOf(outcome.result.get()), qz::dimsOf(a.get()));
    pixquot::visitClass(DivisionClasses{}, row.classID, [&](auto cls) {
      using Class = decltype(cls);
      // Compares in the class's own types, with the reference computed from the operands. With a
      // count of 0 it succeeds without reading anything, so for the empty shapes the class and
      // dimension checks above carry the test.
      EXPECT_TRUE(pixquottest::matchesReference<Class>(
          qz::dataOf<typename Class::operand>(a.get()),
          qz::dataOf<typename Class::operand>(b.get()),
          qz::dataOf<typename Class::result>(outcome.result.get()), count));
    });
  });
}

// The 67 and 35 elements are odd counts, which leave a remainder after whole vectors of any even
// width; 300 by 301 gives 90300 elements for a long run.
INSTANTIATE_TEST_SUITE_P(
    Rows, PixquotShapes,
    ::testing::Values(ShapeRow{"Uint8ThreeDimensions", qzUINT8_CLASS, {2, 3, 4}},
                      ShapeRow{"Int8FourDimensions", qzINT8_CLASS, {3, 2, 4, 5}},
                      ShapeRow{"LogicalMatrix", qzLOGICAL_CLASS, {5, 7}},
                      ShapeRow{"SingleColumn", qzSINGLE_CLASS, {67, 1}},
                      ShapeRow{"Uint16Scalar", qzUINT16_CLASS, {1, 1}},
                      ShapeRow{"Int32Large", qzINT32_CLASS, {300, 301}},
                      ShapeRow{"DoubleNoRows", qzDOUBLE_CLASS, {0, 3}},
                      ShapeRow{"Int16NoColumns", qzINT16_CLASS, {3, 0}},
                      ShapeRow{"Uint32EmptyThreeDimensions", qzUINT32_CLASS, {2, 0, 4}},
                      ShapeRow{"LogicalEmpty", qzLOGICAL_CLASS, {0, 0}}),
    qztest::RowName());

TEST(PixquotModule, FillsTheResultSlotWhenNoResultIsRequested) {
  qz::ArrayPtr a = arrayOf(qzINT8_CLASS, {1, 3}, {9, -9, 1});
  qz::ArrayPtr b = arrayOf(qzINT8_CLASS, {1, 3}, {2, 2, 0});
  // The final 0 is the number of results requested; the quotient is expected in the slot all the
  // same.
  const qz::CallResult outcome = callModule(pixquot(), {a.get(), b.get()}, 0);
  ASSERT_TRUE(succeeded(outcome));
  // By the int8 rule 4.5 becomes 5, -4.5 becomes -5 and 1/0 becomes 127.
  EXPECT_TRUE(holds(outcome.result.get(), {5, -5, 127}));
}

// Each call stores its own count and class: a long double call followed by a
// short uint16 one writes only the uint16 result's two elements.
TEST(PixquotModule, EachCallDividesByItsOwnClassAndCount) {
  qz::ArrayPtr a = arrayOf(qzDOUBLE_CLASS, {1, 100}, std::vector<double>(100, 1.0));
  qz::ArrayPtr b = arrayOf(qzDOUBLE_CLASS, {1, 100}, std::vector<double>(100, 4.0));
  // Only the success of this call is checked; it is here to leave a count of 100 and the double
  // class behind for the next one.
  ASSERT_TRUE(succeeded(callModule(pixquot(), {a.get(), b.get()})));
  qz::ArrayPtr c = arrayOf(qzUINT16_CLASS, {1, 2}, {7, 1});
  qz::ArrayPtr d = arrayOf(qzUINT16_CLASS, {1, 2}, {2, 0});
  const qz::CallResult outcome = callModule(pixquot(), {c.get(), d.get()});
  ASSERT_TRUE(succeeded(outcome));
  // 7/2 is 3.5 and rounds to 4, and 1/0 gives the uint16 maximum. A count or class kept from the
  // first call would not give these two values.
  EXPECT_TRUE(holds(outcome.result.get(), {4, 65535}));
}

// Unloading runs the engine's exit handler (the leak checker sees a wrapper
// it does not delete); a second load builds a new engine that works as well.
TEST(PixquotModule, LoadsAgainAfterUnloading) {
  qz::ArrayPtr a = arrayOf(qzUINT8_CLASS, {1, 2}, {5, 3});
  qz::ArrayPtr b = arrayOf(qzUINT8_CLASS, {1, 2}, {2, 0});
  for (int load = 0; load < 2; ++load) {
    // Declared inside the loop, so each pass unloads its module before the next one loads. The
    // outcome comes after it and is therefore destroyed first, while the module still exists.
    qz::Module module(qztest::modulePath("pixquot"));
    const qz::CallResult outcome = callModule(module, {a.get(), b.get()});
    ASSERT_TRUE(succeeded(outcome));
    EXPECT_TRUE(holds(outcome.result.get(), {3, 255}));
  }
}

}  // namespace
