// The Divide engine against a wrapper of the test's own in place of libsprax:
// what it asks the wrapper for at construction, which division each class
// takes, how the image functions are called (roles, steps, pieces) and what
// becomes of their statuses. Built with pieces of 64 bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "host/qxsprax.h"
#include "host/zub.h"
#include "pixquot/divide.h"
#include "pixquottest.h"
#include "qzembed/embedding.h"
#include "rows.h"

namespace fake {

// The state below is global because the wrapper's methods, defined further down, have no other
// link to the test. Fill this list before an engine is built. A name missing here gets a null
// pointer, and an empty list makes isSpraxEnabled() false.
std::vector<std::string> offered;  // names the wrapper hands out
// Refused names are recorded too, since getMethodPointer() notes a name before looking it up.
std::vector<std::string> asked;    // names asked for, in order
std::vector<int> clientTags;
int destroyed = 0;
std::vector<IppStatus> checked;  // statuses handed to spraxCheckStatus
bool raiseOnCheck = false;
// What the functions return, call by call; the last one for every later call.
std::vector<IppStatus> statuses{0};

struct Call {
  std::string function;
  const void* src1;
  int src1Step;
  const void* src2;
  int src2Step;
  const void* dst;
  int dstStep;
  IppiSize roi;
  int scaleFactor;  // -1 for the function that has none
};
std::vector<Call> calls;

// Globals outlive a test, so the fixture runs this before each one. The statuses go back to a
// single 0 rather than to empty, because divide() indexes the list by its size less one.
void reset() {
  offered.clear();
  asked.clear();
  clientTags.clear();
  destroyed = 0;
  checked.clear();
  raiseOnCheck = false;
  statuses = {0};
  calls.clear();
}

// Divides the second source by the first, truncating, so that its results
// differ from the kernels' (7 / 2 gives 3, x / 0 gives 0).
template <typename T>
IppStatus divide(const char* name, const T* pSrc1, int src1Step, const T* pSrc2, int src2Step,
                 T* pDst, int dstStep, IppiSize roi, int scaleFactor) {
  // Recorded before anything else, so that calls.size() is already the number of this call,
  // counted from 1, when the status is picked below.
  calls.push_back({name, pSrc1, src1Step, pSrc2, src2Step, pDst, dstStep, roi, scaleFactor});
  // Only one row is written; height, steps and scale factor are recorded but have no effect on the
  // results. The tests check them from the record.
  for (int i = 0; i < roi.width; ++i) {
    // The zero test comes first because an integer division by zero is undefined. The cast to long
    // matters for float: 7 / 2 is 3.5 and becomes 3, so a single result also tells the fake from a
    // kernel.
    pDst[i] = pSrc1[i] == 0 ? T(0) : static_cast<T>(static_cast<long>(pSrc2[i] / pSrc1[i]));
  }
  // With statuses {12, 6, -6, 0} the third call takes index min(3, 4) - 1 = 2 and returns -6. With
  // {0} every call takes index 0.
  return statuses[std::min(calls.size(), statuses.size()) - 1];
}

// This wrapper and the next three give divide() a plain signature per type and the name under
// which the call is recorded, which must match the name the engine asks for.
IppStatus div8u(const std::uint8_t* src1, int src1Step, const std::uint8_t* src2, int src2Step,
                std::uint8_t* dst, int dstStep, IppiSize roi, int scale) {
  return divide("ippiDiv_8u_C1RSfs", src1, src1Step, src2, src2Step, dst, dstStep, roi, scale);
}
IppStatus div16u(const std::uint16_t* src1, int src1Step, const std::uint16_t* src2, int src2Step,
                 std::uint16_t* dst, int dstStep, IppiSize roi, int scale) {
  return divide("ippiDiv_16u_C1RSfs", src1, src1Step, src2, src2Step, dst, dstStep, roi, scale);
}
IppStatus div16s(const std::int16_t* src1, int src1Step, const std::int16_t* src2, int src2Step,
                 std::int16_t* dst, int dstStep, IppiSize roi, int scale) {
  return divide("ippiDiv_16s_C1RSfs", src1, src1Step, src2, src2Step, dst, dstStep, roi, scale);
}
IppStatus div32f(const float* src1, int src1Step, const float* src2, int src2Step, float* dst,
                 int dstStep, IppiSize roi) {
  // This signature has no scale factor, so -1 is recorded in its place; a scale of 0 from the
  // integer functions stays distinguishable.
  return divide("ippiDiv_32f_C1R", src1, src1Step, src2, src2Step, dst, dstStep, roi, -1);
}

// The stand-ins must have the signatures the engine converts the addresses to.
static_assert(std::is_same_v<decltype(&div8u), Div8uFunction>);
static_assert(std::is_same_v<decltype(&div16u), Div16uFunction>);
static_assert(std::is_same_v<decltype(&div16s), Div16sFunction>);
static_assert(std::is_same_v<decltype(&div32f), Div32fFunction>);

}  // namespace fake

// The members of QxSprax are defined here, so an engine that creates a wrapper gets this one and
// leaves its traces in the lists above.
QxSprax::QxSprax(int client_tag) : clientTag_(client_tag), offered_(0) {
  fake::clientTags.push_back(client_tag);
}

// Counted so that a test can tell that the wrapper lives as long as its engine and is deleted
// exactly once.
QxSprax::~QxSprax() { ++fake::destroyed; }

bool QxSprax::isSpraxEnabled() { return !fake::offered.empty(); }

void* QxSprax::getMethodPointer(const char* name) const {
  fake::asked.emplace_back(name);
  const std::string wanted = name;
  // Null stands for a function the wrapper does not have; the fallback tests rely on it to send a
  // class to its kernel.
  if (std::find(fake::offered.begin(), fake::offered.end(), wanted) == fake::offered.end()) {
    return nullptr;
  }
  // The address travels as void*, so the compiler cannot check the type it is converted back to.
  // The static assertions above do that instead.
  if (wanted == "ippiDiv_8u_C1RSfs") return reinterpret_cast<void*>(&fake::div8u);
  if (wanted == "ippiDiv_16u_C1RSfs") return reinterpret_cast<void*>(&fake::div16u);
  if (wanted == "ippiDiv_16s_C1RSfs") return reinterpret_cast<void*>(&fake::div16s);
  if (wanted == "ippiDiv_32f_C1R") return reinterpret_cast<void*>(&fake::div32f);
  return nullptr;
}

void QxSprax::spraxCheckStatus(IppStatus status) const {
  // Recorded before the error is raised, because raising leaves this function by an exception and
  // the status would otherwise be lost to the test.
  fake::checked.push_back(status);
  if (fake::raiseOnCheck) zubErrMsgIdAndTxt("fake:check", "%s", "Status refused.");
}

namespace {

using pixquot::Divide;
using pixquot::DivisionClasses;
using qztest::operator<<;

const std::vector<std::string> allFunctions = {"ippiDiv_8u_C1RSfs", "ippiDiv_16u_C1RSfs",
                                               "ippiDiv_16s_C1RSfs", "ippiDiv_32f_C1R"};

// memcpy for buffers that may be empty, whose data may then be null.
void copyBytes(void* to, const void* from, std::size_t bytes) {
  if (bytes != 0) std::memcpy(to, from, bytes);
}

// Operands of a class, and room for the result, as untyped buffers.
struct Buffers {
  std::vector<unsigned char> dividend;
  std::vector<unsigned char> divisor;
  std::vector<unsigned char> result;
  // Bytes per element, not per buffer. The piece test turns element positions into byte offsets
  // with it.
  std::size_t operandSize = 0;
  std::size_t resultSize = 0;
};

// Dividends 7, 14, 21, ... and divisors 2, 0, 2, 0, ...: the kernels give 4, 14
// (or the maximum), 11, ..., the fake 3, 0, 10, ...
Buffers buffersFor(qzClassID classID, std::size_t count) {
  Buffers buffers;
  // The class code is known only at run time; visitClass hands the lambda a tag whose member types
  // give the operand and result types to build the buffers with.
  pixquot::visitClass(DivisionClasses{}, classID, [&](auto cls) {
    using Operand = typename decltype(cls)::operand;
    using Result = typename decltype(cls)::result;
    std::vector<Operand> a(count);
    std::vector<Operand> b(count);
    for (std::size_t i = 0; i < count; ++i) {
      // The dividends repeat after 16 elements, so the largest is 7 * 16 = 112, which still fits
      // int8.
      a[i] = static_cast<Operand>(7 * (i % 16 + 1));
      b[i] = static_cast<Operand>(i % 2 == 0 ? 2 : 0);
    }
    buffers.operandSize = sizeof(Operand);
    buffers.resultSize = sizeof(Result);
    // The spare byte keeps each buffer from being empty, so data() is a real address even for a
    // count of 0.
    buffers.dividend.resize(count * sizeof(Operand) + 1);
    buffers.divisor.resize(count * sizeof(Operand) + 1);
    // The result starts as a pattern, not zeros, because 0 is a value the division can give; an
    // element the engine skipped would then pass unnoticed.
    buffers.result.assign(count * sizeof(Result) + 1, 0xA5);
    copyBytes(buffers.dividend.data(), a.data(), count * sizeof(Operand));
    copyBytes(buffers.divisor.data(), b.data(), count * sizeof(Operand));
  });
  return buffers;
}

// Count and class are set anew before each compute(), so one engine can serve several classes in
// turn. compute() takes the dividend first, whereas the image functions receive the divisor first.
void run(Divide& engine, qzClassID classID, std::size_t count, Buffers& buffers) {
  engine.setNumElements(count);
  engine.setClassID(classID);
  engine.compute(buffers.dividend.data(), buffers.divisor.data(), buffers.result.data());
}

::testing::AssertionResult keptTheRule(qzClassID classID, std::size_t count,
                                       const Buffers& buffers) {
  ::testing::AssertionResult outcome = ::testing::AssertionSuccess();
  // The raw bytes are copied back into typed vectors before the comparison, so that no element is
  // read through a pointer of the wrong type or alignment. Operand and result types are taken
  // separately from the class tag.
  pixquot::visitClass(DivisionClasses{}, classID, [&](auto cls) {
    using Class = decltype(cls);
    std::vector<typename Class::operand> a(count);
    std::vector<typename Class::operand> b(count);
    std::vector<typename Class::result> c(count);
    copyBytes(a.data(), buffers.dividend.data(), count * sizeof(a[0]));
    copyBytes(b.data(), buffers.divisor.data(), count * sizeof(b[0]));
    copyBytes(c.data(), buffers.result.data(), count * sizeof(c[0]));
    outcome = pixquottest::matchesReference<Class>(a.data(), b.data(), c.data(), count);
  });
  return outcome;
}

class PixquotEngine : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }

  std::unique_ptr<Divide> engineOffering(const std::vector<std::string>& names) {
    // The names must be in place before the constructor runs, since the engine asks for its
    // functions there and does not ask again on a call.
    fake::offered = names;
    return std::make_unique<Divide>();
  }
};

TEST_F(PixquotEngine, AsksForTheFourFunctionsOnceAndDeletesTheWrapper) {
  std::unique_ptr<Divide> engine = engineOffering(allFunctions);
  EXPECT_EQ(fake::clientTags, std::vector<int>{0});
  // Both lists are sorted before they are compared: each name must be asked for once, but the
  // order is left free.
  std::vector<std::string> asked = fake::asked;
  std::vector<std::string> expected = allFunctions;
  std::sort(asked.begin(), asked.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(asked, expected);
  Buffers buffers = buffersFor(qzUINT8_CLASS, 4);
  run(*engine, qzUINT8_CLASS, 4, buffers);
  EXPECT_EQ(fake::asked.size(), 4u) << "a call looked a function up again";
  EXPECT_EQ(fake::destroyed, 0);
  engine.reset();
  EXPECT_EQ(fake::destroyed, 1);
}

struct AcceleratedRow {
  const char* name;
  qzClassID classID;
  const char* function;
  std::size_t count;
  // Empty when the function must not be called at all, as for an array without elements.
  std::vector<int> widths;  // of the pieces, in order
  int scaleFactor;
};

class PixquotAccelerated : public PixquotEngine,
                           public ::testing::WithParamInterface<AcceleratedRow> {};

TEST_P(PixquotAccelerated, CallsTheFunctionOverConsecutivePieces) {
  const AcceleratedRow& row = GetParam();
  std::unique_ptr<Divide> engine = engineOffering(allFunctions);
  Buffers buffers = buffersFor(row.classID, row.count);
  run(*engine, row.classID, row.count, buffers);

  ASSERT_EQ(fake::calls.size(), row.widths.size());
  // The index of the first element of the current piece. It grows by each width, so a gap or an
  // overlap between pieces shows as a wrong address.
  std::size_t first = 0;
  for (std::size_t i = 0; i < fake::calls.size(); ++i) {
    const fake::Call& call = fake::calls[i];
    // Steps are the bytes of this piece, not of the whole array. For 100 uint16 elements the first
    // three pieces have a step of 32 * 2 = 64, and the last, of 4 elements, has 8 and starts at
    // byte 96 * 2 = 192.
    const int step = row.widths[i] * static_cast<int>(buffers.operandSize);
    const std::size_t offset = first * buffers.operandSize;
    SCOPED_TRACE("piece " + std::to_string(i));
    EXPECT_EQ(call.function, row.function);
    // Equal addresses also show that the engine passes the caller's buffers on directly, without a
    // copy.
    EXPECT_EQ(call.src1, buffers.divisor.data() + offset) << "first source is the divisor";
    EXPECT_EQ(call.src2, buffers.dividend.data() + offset) << "second source is the dividend";
    EXPECT_EQ(call.dst, buffers.result.data() + offset);
    EXPECT_EQ(call.src1Step, step);
    EXPECT_EQ(call.src2Step, step);
    EXPECT_EQ(call.dstStep, step);
    EXPECT_EQ(call.roi.width, row.widths[i]);
    EXPECT_EQ(call.roi.height, 1);
    EXPECT_EQ(call.scaleFactor, row.scaleFactor);
    first += static_cast<std::size_t>(row.widths[i]);
  }
  EXPECT_EQ(first, row.count);
  // The statuses of all pieces are checked once, as one.
  EXPECT_EQ(fake::checked, std::vector<IppStatus>(row.widths.empty() ? 0 : 1, 0));
}

// The counts sit around the piece size: 64 bytes hold 64 uint8, 32 sixteen-bit or 16 single
// elements. So 64 uint8 elements fill one piece exactly, and 65 leave a second piece of one
// element.
INSTANTIATE_TEST_SUITE_P(
    Rows, PixquotAccelerated,
    ::testing::Values(
        AcceleratedRow{"Uint8OnePiece", qzUINT8_CLASS, "ippiDiv_8u_C1RSfs", 64, {64}, 0},
        AcceleratedRow{"Uint8TwoPieces", qzUINT8_CLASS, "ippiDiv_8u_C1RSfs", 65, {64, 1}, 0},
        AcceleratedRow{"Uint8Empty", qzUINT8_CLASS, "ippiDiv_8u_C1RSfs", 0, {}, 0},
        AcceleratedRow{
            "Uint16Pieces", qzUINT16_CLASS, "ippiDiv_16u_C1RSfs", 100, {32, 32, 32, 4}, 0},
        AcceleratedRow{"Int16OnePiece", qzINT16_CLASS, "ippiDiv_16s_C1RSfs", 31, {31}, 0},
        AcceleratedRow{"Int16Pieces", qzINT16_CLASS, "ippiDiv_16s_C1RSfs", 33, {32, 1}, 0},
        AcceleratedRow{"SinglePieces", qzSINGLE_CLASS, "ippiDiv_32f_C1R", 48, {16, 16, 16}, -1},
        AcceleratedRow{"SingleEmpty", qzSINGLE_CLASS, "ippiDiv_32f_C1R", 0, {}, -1}),
    qztest::RowName());

struct StatusRow {
  const char* name;
  // A shorter list repeats its last status, so {6} means that all four pieces return 6.
  std::vector<IppStatus> statuses;  // of the four pieces, in order
  bool raise;
  std::vector<IppStatus> checked;
};

class PixquotStatus : public PixquotEngine, public ::testing::WithParamInterface<StatusRow> {};

// 100 uint16 elements: four pieces, which all run before the worst of their
// statuses is checked, once; the zero-divisor warning is not checked at all.
TEST_P(PixquotStatus, TheWorstStatusIsCheckedOnceUnlessItIsTheZeroDivisorWarning) {
  const StatusRow& row = GetParam();
  std::unique_ptr<Divide> engine = engineOffering(allFunctions);
  fake::statuses = row.statuses;
  fake::raiseOnCheck = row.raise;
  Buffers buffers = buffersFor(qzUINT16_CLASS, 100);
  if (row.raise) {
    // The refused status must reach the caller as the host's error; the counts below are then
    // still checked, to show that all pieces ran first.
    EXPECT_THROW(run(*engine, qzUINT16_CLASS, 100, buffers), qz::HostError);
  } else {
    run(*engine, qzUINT16_CLASS, 100, buffers);
  }
  EXPECT_EQ(fake::calls.size(), 4u);
  EXPECT_EQ(fake::checked, row.checked);
}

// The rows fix the ranking: a negative status beats 6, 6 beats another positive one, and that
// beats 0. Since 6 is not checked, {12, 6, 0, 0} leaves nothing to check, although a piece
// returned 12.
INSTANTIATE_TEST_SUITE_P(
    Rows, PixquotStatus,
    ::testing::Values(StatusRow{"Success", {0}, false, {0}},
                      StatusRow{"DivisionByZero", {6}, false, {}},
                      StatusRow{"OtherWarning", {12}, false, {12}},
                      StatusRow{"Error", {-6}, false, {-6}},
                      StatusRow{"ErrorThatEndsTheCall", {-6}, true, {-6}},
                      StatusRow{"ErrorWinsOverWarnings", {12, 6, -6, 0}, false, {-6}},
                      StatusRow{"EarlierErrorWins", {0, -8, -6, 0}, false, {-8}},
                      StatusRow{"ZeroDivisorWinsOverOtherWarning", {12, 6, 0, 0}, false, {}},
                      StatusRow{"WarningWinsOverSuccess", {0, 0, 12, 0}, false, {12}}),
    qztest::RowName());

struct FallbackRow {
  const char* name;
  qzClassID classID;
  const char* function;
};

class PixquotFallback : public PixquotEngine, public ::testing::WithParamInterface<FallbackRow> {};

// With every function offered but its own, a class takes its kernel while
// the other three still call theirs.
TEST_P(PixquotFallback, MissingFunctionTakesTheKernel) {
  const FallbackRow& row = GetParam();
  std::vector<std::string> others;
  for (const std::string& name : allFunctions) {
    if (name != row.function) others.push_back(name);
  }
  std::unique_ptr<Divide> engine = engineOffering(others);
  for (qzClassID classID : {qzUINT8_CLASS, qzUINT16_CLASS, qzINT16_CLASS, qzSINGLE_CLASS}) {
    SCOPED_TRACE(qz::className(classID));
    // Cleared for each class, so that the calls seen below belong to this class alone and not to
    // one before it in the loop.
    fake::calls.clear();
    Buffers buffers = buffersFor(classID, 40);
    run(*engine, classID, 40, buffers);
    if (classID == row.classID) {
      EXPECT_TRUE(fake::calls.empty());
      // The kernel is recognised by its results as well as by the missing call: the fake's 7 / 2 =
      // 3 would fail here, where the rule gives 4.
      EXPECT_TRUE(keptTheRule(classID, 40, buffers));
    } else {
      EXPECT_FALSE(fake::calls.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PixquotFallback,
    ::testing::Values(FallbackRow{"Uint8", qzUINT8_CLASS, "ippiDiv_8u_C1RSfs"},
                      FallbackRow{"Uint16", qzUINT16_CLASS, "ippiDiv_16u_C1RSfs"},
                      FallbackRow{"Int16", qzINT16_CLASS, "ippiDiv_16s_C1RSfs"},
                      FallbackRow{"Single", qzSINGLE_CLASS, "ippiDiv_32f_C1R"}),
    qztest::RowName());

TEST_F(PixquotEngine, OtherClassesTakeTheirKernels) {
  std::unique_ptr<Divide> engine = engineOffering(allFunctions);
  // None of these classes has an image function, so even with all four on offer the list of calls
  // must stay empty.
  for (qzClassID classID :
       {qzLOGICAL_CLASS, qzDOUBLE_CLASS, qzINT8_CLASS, qzINT32_CLASS, qzUINT32_CLASS}) {
    SCOPED_TRACE(qz::className(classID));
    Buffers buffers = buffersFor(classID, 40);
    run(*engine, classID, 40, buffers);
    EXPECT_TRUE(keptTheRule(classID, 40, buffers));
  }
  EXPECT_TRUE(fake::calls.empty());
}

TEST_F(PixquotEngine, RefusesCodesWithoutDivision) {
  std::unique_ptr<Divide> engine = engineOffering(allFunctions);
  Buffers buffers = buffersFor(qzDOUBLE_CLASS, 4);
  // The same engine takes every code in turn, so a refusal must not keep it from refusing the next
  // one.
  for (int code : {-1, 0, 1, 2, 4, 5, 14, 15, 99}) {
    SCOPED_TRACE(code);
    try {
      // The whole run is inside the try, so the test accepts the error from setting the class as
      // well as from computing. The next line is reached only if neither raised it.
      run(*engine, static_cast<qzClassID>(code), 4, buffers);
      ADD_FAILURE() << "divided class code " << code;
    } catch (const qz::HostError& error) {
      EXPECT_EQ(error.identifier(), "Fotrel:pixquot:unsuppDataType");
      EXPECT_EQ(error.text(), "Unsupported data type.");
    }
  }
  EXPECT_TRUE(fake::calls.empty());
}

}  // namespace
