// QxSprax: which functions it hands out, as SPRAX_OFFER narrows the default,
// and how spraxCheckStatus reports statuses through the host.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "host/ippidiv.h"
#include "host/qxsprax.h"
#include "moduletest.h"
#include "rows.h"

namespace {

using qztest::operator<<;

// The position in this list is the bit number in OfferCase::offered, and addresses follows the
// same order, so an entry added or moved here must be changed there too, along with the loop bound
// of 4.
const char* const names[] = {"ippiDiv_8u_C1RSfs", "ippiDiv_16u_C1RSfs", "ippiDiv_16s_C1RSfs",
                             "ippiDiv_32f_C1R"};
void* const addresses[] = {
    reinterpret_cast<void*>(&ippiDiv_8u_C1RSfs), reinterpret_cast<void*>(&ippiDiv_16u_C1RSfs),
    reinterpret_cast<void*>(&ippiDiv_16s_C1RSfs), reinterpret_cast<void*>(&ippiDiv_32f_C1R)};

// Lets a test ask the protected question.
class OpenSprax : public QxSprax {
 public:
  using QxSprax::QxSprax;
  bool enabled() { return isSpraxEnabled(); }
};

// Null and "" are different settings: null removes the variable and the table expects all four
// functions, while "" leaves it set but empty and the table expects none.
void setOffer(const char* setting) {
  if (setting == nullptr) {
    unsetenv("SPRAX_OFFER");
  } else {
    setenv("SPRAX_OFFER", setting, 1);
  }
}

struct OfferCase {
  const char* name;
  const char* setting;    // null: SPRAX_OFFER unset
  // 0x9 is binary 1001, so names[0] and names[3] are offered and the other two must come back
  // null.
  std::uint32_t offered;  // bit i: names[i]
};

class Offer : public ::testing::TestWithParam<OfferCase> {
 protected:
  // Runs after each row, even one whose expectations failed, so a setting can't leak into later
  // tests of the same process.
  void TearDown() override { setOffer(nullptr); }
};

TEST_P(Offer, HandsOutExactlyTheOfferedFunctions) {
  // Must come before the wrapper is built, since the variable is read at construction.
  setOffer(GetParam().setting);
  OpenSprax wrapper(0);
  for (int i = 0; i < 4; ++i) {
    // The shift binds tighter than the mask: for 0x4 only i = 2 leaves a 1.
    const bool offered = (GetParam().offered >> i & 1u) != 0;
    EXPECT_EQ(wrapper.getMethodPointer(names[i]), offered ? addresses[i] : nullptr) << names[i];
  }
  // One offered function is enough to count as enabled; an empty mask means disabled.
  EXPECT_EQ(wrapper.enabled(), GetParam().offered != 0);
}

// Unknown and empty list items are passed over without spoiling the valid ones, and the spaces
// around a name don't count. "ALL" is just another unknown name, because matching is
// case-sensitive.
const OfferCase offerCases[] = {
    {"unset_offers_all_four", nullptr, 0xF},
    {"all", "all", 0xF},
    {"none", "none", 0x0},
    {"one_name", "ippiDiv_16s_C1RSfs", 0x4},
    {"list", "ippiDiv_8u_C1RSfs,ippiDiv_32f_C1R", 0x9},
    {"spaces_unknown_and_empty_items", " ippiDiv_16u_C1RSfs , ippiDiv_64f_C1R,,", 0x2},
    {"empty_value_offers_nothing", "", 0x0},
    {"only_unknown_names", "ippiDiv_8u_C1R,ALL", 0x0},
};

INSTANTIATE_TEST_SUITE_P(Settings, Offer, ::testing::ValuesIn(offerCases), qztest::RowName());

// With everything on offer, a null can come only from the name: a longer, shorter or differently
// cased one must not match. A plain TEST doesn't get the fixture's TearDown, so it sets the
// variable itself.
TEST(Offer, OtherNamesGetNull) {
  setOffer(nullptr);
  const QxSprax wrapper(0);
  for (const char* name : {"ippiDiv_8u_C1R", "ippiDiv_8u_C1RSfsX", "ippidiv_8u_c1rsfs",
                           "ippiAdd_8u_C1RSfs", "ippiDiv_32f", ""}) {
    EXPECT_EQ(wrapper.getMethodPointer(name), nullptr) << name;
  }
  EXPECT_EQ(wrapper.getMethodPointer(nullptr), nullptr);
}

TEST(Offer, IsReadWhenTheObjectIsConstructed) {
  setOffer("none");
  const QxSprax before(0);
  setOffer("all");
  const QxSprax after(0);
  // Cleared before the lookups, so a wrapper that read the variable late would hand out names[0]
  // from both objects and fail the first check.
  setOffer(nullptr);
  EXPECT_EQ(before.getMethodPointer(names[0]), nullptr);
  EXPECT_EQ(after.getMethodPointer(names[0]), addresses[0]);
}

// spraxCheckStatus inside a module call: 0 returns quietly, a warning lets
// the call go on, an error ends it with its identifier.
struct StatusCase {
  const char* name;
  // Negative statuses are errors and positive ones warnings, including the codes without a known
  // name, 3 and -1.
  IppStatus status;
  const char* identifier;  // null: the call succeeds
  const char* text;        // the error's text, or the one warning; null for none
};

const StatusCase statusCases[] = {
    {"success", ippStsNoErr, nullptr, nullptr},
    {"division_by_zero_warns", ippStsDivByZero, nullptr,
     "Image function returned ippStsDivByZero (6)."},
    {"unknown_warning", 3, nullptr, "Image function returned unknown warning status (3)."},
    {"size_error", ippStsSizeErr, "sprax:ipp:sizeErr",
     "Image function returned ippStsSizeErr (-6)."},
    {"null_pointer_error", ippStsNullPtrErr, "sprax:ipp:nullPtrErr",
     "Image function returned ippStsNullPtrErr (-8)."},
    {"step_error", ippStsStepErr, "sprax:ipp:stepErr",
     "Image function returned ippStsStepErr (-14)."},
    {"unknown_error", -1, "sprax:ipp:error", "Image function returned unknown error status (-1)."},
};

class CheckStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(CheckStatus, ReportsThroughTheHost) {
  // Static, so the rows run in one process share a single load of the module.
  static qz::Module probe(qztest::testModulePath("spraxstatus"));
  const StatusCase& row = GetParam();
  const qz::ArrayPtr status = qztest::scalar(row.status);
  const qz::CallResult outcome = qztest::callModule(probe, {status.get()});
  if (row.identifier != nullptr) {
    EXPECT_TRUE(qztest::failedWith(outcome, row.identifier, row.text));
    // An error must not also leave a warning behind.
    EXPECT_TRUE(outcome.warnings.empty());
  } else {
    ASSERT_TRUE(qztest::succeeded(outcome));
    // Comparing whole lists catches a repeated or extra warning as well as a missing one.
    const std::vector<std::string> expected =
        row.text == nullptr ? std::vector<std::string>{} : std::vector<std::string>{row.text};
    EXPECT_EQ(outcome.warnings, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, CheckStatus, ::testing::ValuesIn(statusCases),
                         qztest::RowName());

}  // namespace
