// The rebuild rule and the mapping of the table store, observed through a
// formula that counts its evaluations and marks each entry with the rebuild
// that computed it.
#include "lut/lookuptable.h"
#include "equality.h"
#include "rows.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using qztest::operator<<;

// A formula policy for the table store's templates. Its counts are static, so the image table and
// the three channel tables share one sequence of rebuild numbers, and each test must start from a
// reset.
struct Counting {
  static constexpr int numParams = 2;

  static inline int rebuilds = 0;
  static inline long evaluations = 0;
  static inline bool inIndexOrder = true;

  using Rebuild = int;
  // The parameter values are ignored. The new count itself is the prepared state, so it reaches
  // tableEntry and marks the entries of this rebuild.
  static int prepare(const double*) { return ++rebuilds; }
  static std::uint16_t tableEntry(std::int32_t v, int rebuild) {
    // The count runs on across rebuilds, so the remainder gives the index due next: after one
    // whole table it is 0 again. A rebuild that stopped early would put the next one out of step.
    if (v != evaluations % lut::tableSize) inIndexOrder = false;
    ++evaluations;
    return marked(v, rebuild);
  }
  static void fill(std::uint16_t* entries, int rebuild) {
    lut::fillInIndexOrder<Counting>(entries, rebuild);
  }
  static std::uint16_t marked(int v, int rebuild) {
    // The mask wraps the sum into 16 bits: index 65000 in rebuild 1 gives 66000, stored as 464.
    // Two rebuilds mark an index differently unless their numbers lie a multiple of 8192 apart.
    return static_cast<std::uint16_t>((v + 1000 * rebuild) & 0xFFFF);
  }
};

using Key = lut::Scalars<2>;
using Table = lut::LookupTable<2>;

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// The same values: every NaN the same, -0 not 0.
bool sameKey(const Key& a, const Key& b) {
  for (int j = 0; j < 2; ++j) {
    if (!qztest::sameValue(a[j], b[j])) return false;
  }
  return true;
}

class TableStore : public ::testing::Test {
 protected:
  // The tables outlive a single test, so each test puts them back first. Rebuild numbers restart
  // as well, because some tests expect literal marks such as 1 or 4.
  void SetUp() override {
    reset(lut::imageTable<Counting>);
    for (Table& table : lut::channelTables<Counting>) reset(table);
    Counting::rebuilds = 0;
    clearCounts();
  }
  static void reset(Table& table) {
    table.entries.fill(0);
    table.key = lut::unbuiltKey<2>();
  }
  // Forgets the evaluations so far; the rebuild marks go on counting.
  static void clearCounts() {
    Counting::evaluations = 0;
    Counting::inIndexOrder = true;
  }
  // Runs the action and returns how many rebuilds it caused. It also checks that each rebuild
  // evaluated one whole table in index order, and that no evaluation took place without a rebuild.
  static int rebuildsDuring(const std::function<void()>& action) {
    const int before = Counting::rebuilds;
    clearCounts();
    action();
    EXPECT_EQ(Counting::evaluations, long{Counting::rebuilds - before} * lut::tableSize);
    EXPECT_TRUE(Counting::inIndexOrder) << "the formula was not evaluated for v = 0, 1, ...";
    return Counting::rebuilds - before;
  }
  // Every entry of the table was computed by the given rebuild.
  static ::testing::AssertionResult builtBy(const Table& table, int rebuild) {
    for (int v = 0; v < lut::tableSize; ++v) {
      if (table.entries[v] != Counting::marked(v, rebuild)) {
        return ::testing::AssertionFailure()
               << "entry " << v << " is " << table.entries[v] << ", not from rebuild " << rebuild;
      }
    }
    return ::testing::AssertionSuccess();
  }
};

struct KeyCase {
  std::string name;
  std::optional<Key> built;  // none: the table as at load
  Key asked;
  bool rebuilds;
};

class KeyMatch : public TableStore, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyMatch, RebuildsExactlyWhenTheValuesDiffer) {
  const KeyCase& row = GetParam();
  Table& table = lut::imageTable<Counting>;
  // This first build happens outside the measured call and takes mark 1, so a rebuild for the
  // asked key then carries mark 2.
  if (row.built) lut::refreshTable<Counting>(table, *row.built);
  const Table before = table;

  const int rebuilds = rebuildsDuring([&] { lut::refreshTable<Counting>(table, row.asked); });

  if (row.rebuilds) {
    EXPECT_EQ(rebuilds, 1);
    EXPECT_TRUE(sameKey(table.key, row.asked));
    EXPECT_TRUE(builtBy(table, Counting::rebuilds));
  } else {
    EXPECT_EQ(rebuilds, 0);
    // Compared with the earlier key, since a match must leave the table as it was.
    EXPECT_TRUE(sameKey(table.key, before.key));
    EXPECT_TRUE(table.entries == before.entries);
  }
}

// A NaN asked for with a payload, so that where payloads are supported its bits differ from those
// of nan.
const double otherNan = std::nan("7");

// The rows rule out both plain == (0 equals -0, NaN differs from itself) and a comparison of bits
// (NaNs differ in sign or payload). In the first row the zeroed entries count as current for {-1,
// -1}.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyMatch,
    ::testing::Values(KeyCase{"InitialKeyIsCurrent", std::nullopt, {-1.0, -1.0}, false},
                      KeyCase{"InitialKeyOneValueOther", std::nullopt, {-1.0, 0.0}, true},
                      KeyCase{"SameValues", Key{2.0, 3.0}, {2.0, 3.0}, false},
                      KeyCase{"SecondValueChanges", Key{2.0, 3.0}, {2.0, 4.0}, true},
                      KeyCase{"NegativeZeroAfterZero", Key{0.0, 1.0}, {-0.0, 1.0}, true},
                      KeyCase{"ZeroAfterNegativeZero", Key{-0.0, 1.0}, {0.0, 1.0}, true},
                      KeyCase{"NanAfterValue", Key{2.0, 3.0}, {nan, 3.0}, true},
                      KeyCase{"ValueAfterNan", Key{nan, 3.0}, {2.0, 3.0}, true},
                      KeyCase{"NanAfterOtherNan", Key{nan, 3.0}, {otherNan, 3.0}, false},
                      KeyCase{"NanAfterNegativeNan", Key{-nan, nan}, {nan, -nan}, false},
                      KeyCase{"SameInfinity", Key{inf, -inf}, {inf, -inf}, false},
                      KeyCase{"InfinityChangesSign", Key{inf, 1.0}, {-inf, 1.0}, true},
                      KeyCase{"SubnormalAfterZero", Key{0.0, 1.0}, {4.9e-324, 1.0}, true}),
    qztest::RowName());

// A count of 0 with null pointers must still refresh the table, and the second call must find that
// key current.
TEST_F(TableStore, ImageTableIsRefreshedWithNothingToMap) {
  EXPECT_EQ(rebuildsDuring([] {
              lut::applyImageTable<Counting>(nullptr, nullptr, 0, {5.0, 6.0});
            }),
            1);
  EXPECT_EQ(rebuildsDuring([] {
              lut::applyImageTable<Counting>(nullptr, nullptr, 0, {5.0, 6.0});
            }),
            0);
  EXPECT_TRUE(sameKey(lut::imageTable<Counting>.key, {5.0, 6.0}));
}

TEST_F(TableStore, ImageAndChannelTablesAreIndependent) {
  // Indexed by parameter, then channel: channel 0 has the key {1, 10}, channel 2 has {3, 30}.
  const lut::Triples<2> t{{{1.0, 2.0, 3.0}, {10.0, 20.0, 30.0}}};
  auto channels = [](const lut::Triples<2>& triples) {
    // Captured by value, so the returned action does not depend on the caller's triples.
    return [triples] { lut::applyChannelTables<Counting>(nullptr, nullptr, 0, triples); };
  };
  EXPECT_EQ(rebuildsDuring(channels(t)), 3);
  for (int ch = 0; ch < 3; ++ch) {
    EXPECT_TRUE(sameKey(lut::channelTables<Counting>[ch].key, {t[0][ch], t[1][ch]}));
    EXPECT_TRUE(builtBy(lut::channelTables<Counting>[ch], ch + 1));
  }

  // Values that only channel 0 holds still rebuild the whole-image table...
  EXPECT_EQ(rebuildsDuring([] {
              lut::applyImageTable<Counting>(nullptr, nullptr, 0, {1.0, 10.0});
            }),
            1);
  // ...and leave the channel tables current.
  EXPECT_EQ(rebuildsDuring(channels(t)), 0);

  lut::Triples<2> onlyChannel2 = t;
  // Only channel 2's second value changes, from 30 to -0, so a single rebuild is due. It is the
  // fifth, after three for the channels and one for the image table.
  onlyChannel2[1][2] = -0.0;
  EXPECT_EQ(rebuildsDuring(channels(onlyChannel2)), 1);
  EXPECT_TRUE(builtBy(lut::channelTables<Counting>[0], 1));
  EXPECT_TRUE(builtBy(lut::channelTables<Counting>[1], 2));
  EXPECT_TRUE(builtBy(lut::channelTables<Counting>[2], Counting::rebuilds));
  EXPECT_TRUE(builtBy(lut::imageTable<Counting>, 4));
}

class ChannelRuns : public TableStore, public ::testing::WithParamInterface<int> {};

// The count is cut into thirds, one per channel table; what is left over past
// the third run is not written.
TEST_P(ChannelRuns, ThirdsOfTheCountGoThroughTheirOwnTable) {
  const int count = GetParam();
  std::vector<std::uint16_t> in(static_cast<std::size_t>(count));
  // Values fall from 65535 and stay above 62000 for the largest count, so mapping by position
  // instead of by value would show.
  for (int e = 0; e < count; ++e) in[e] = static_cast<std::uint16_t>(65535 - 17 * e);
  // No mapped element can equal this: the marks of rebuilds 1 to 3 on these inputs lie above 63000
  // or, once wrapped, below 3000.
  const std::uint16_t untouched = 0xBEEF;
  std::vector<std::uint16_t> out(static_cast<std::size_t>(count), untouched);

  const lut::Triples<2> t{{{1.0, 2.0, 3.0}, {0.0, 0.0, 0.0}}};
  EXPECT_EQ(
      rebuildsDuring([&] { lut::applyChannelTables<Counting>(in.data(), out.data(), count, t); }),
      3);

  const int n = count / 3;
  for (int e = 0; e < count; ++e) {
    // For a count of 8, n is 2: elements 0 to 5 use marks 1, 1, 2, 2, 3, 3, and 6 and 7 stay
    // untouched. With n at 0 the condition is false, so e / n is not evaluated.
    const std::uint16_t expected = e < 3 * n ? Counting::marked(in[e], e / n + 1) : untouched;
    EXPECT_EQ(out[e], expected) << "element " << e << " of " << count;
  }
}

// Counts below 3 map nothing yet still rebuild all three tables; the last, 203, leaves two
// elements over after runs of 67.
INSTANTIATE_TEST_SUITE_P(Counts, ChannelRuns, ::testing::Values(0, 1, 2, 3, 8, 9, 3 * 67 + 2));

}  // namespace
