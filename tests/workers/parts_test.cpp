// The one rule for cutting a range into parts: every element in exactly one
// part, boundaries on the grain, no more parts than asked or than grains,
// parts as even as the grain allows; over every small case and at the ends
// of 64 bits.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "workers/parts.h"

namespace {

// Whether the parts tile [0, total) in order, on the grain, as evenly as the
// grain allows, in at most `most` parts.
::testing::AssertionResult tiles(const workers::Parts& parts, std::uint64_t total,
                                 std::uint64_t most, std::uint64_t grain) {
  const auto fail = [&](const std::string& what) {
    return ::testing::AssertionFailure()
           << what << " (total " << total << ", most " << most << ", grain " << grain << ")";
  };
  const std::uint64_t grains = total / grain + (total % grain != 0);
  if (parts.count() < 1) return fail("no part");
  if (parts.count() > (most == 0 ? 1 : most)) return fail("more parts than asked");
  if (total > 0 && parts.count() > grains) return fail("more parts than grains");
  if (parts.begin(0) != 0) return fail("the first part does not start at 0");
  if (parts.end(parts.count() - 1) != total) return fail("the last part does not end at total");
  std::uint64_t smallest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t largest = 0;
  for (std::uint64_t i = 0; i < parts.count(); ++i) {
    if (parts.end(i) != parts.begin(i + 1)) return fail("a gap or an overlap");
    if (parts.begin(i) > parts.end(i)) return fail("a part runs backwards");
    if (parts.begin(i) % grain != 0) return fail("a part starts off the grain");
    if (total > 0 && parts.size(i) == 0) return fail("an empty part");
    // The last part may be short by less than a grain.
    const std::uint64_t grainsOf = parts.size(i) / grain + (parts.size(i) % grain != 0);
    smallest = std::min(smallest, grainsOf);
    largest = std::max(largest, grainsOf);
  }
  if (largest - smallest > 1) return fail("parts differ by more than a grain");
  return ::testing::AssertionSuccess();
}

TEST(Parts, TileEverySmallRangeExactlyOnce) {
  for (std::uint64_t total = 0; total <= 300; ++total) {
    for (std::uint64_t most = 0; most <= 20; ++most) {
      for (std::uint64_t grain = 1; grain <= 9; ++grain) {
        ASSERT_TRUE(tiles(workers::Parts(total, most, grain), total, most, grain));
      }
    }
  }
}

TEST(Parts, PiecesOfOneSizeEndWithTheRemainder) {
  const workers::Parts pieces = workers::Parts::ofSize(65, 64);
  ASSERT_EQ(pieces.count(), 2u);
  EXPECT_EQ(pieces.size(0), 64u);
  EXPECT_EQ(pieces.size(1), 1u);
  for (std::uint64_t total = 0; total <= 200; ++total) {
    for (std::uint64_t size = 1; size <= 17; ++size) {
      const workers::Parts cut = workers::Parts::ofSize(total, size);
      ASSERT_TRUE(tiles(cut, total, cut.count(), size));
      for (std::uint64_t i = 0; i + 1 < cut.count(); ++i) ASSERT_EQ(cut.size(i), size);
    }
  }
}

// The case a rounded-down share got wrong: a share that falls on a page and
// a remainder the page rounding does not reach.
TEST(Parts, ReachTheEndWhenTheShareFallsOnTheGrain) {
  const std::uint64_t page = 4096;
  for (std::uint64_t parts = 2; parts <= 16; ++parts) {
    for (std::uint64_t extra = 1; extra < parts; ++extra) {
      const std::uint64_t total = parts * 512 * page + extra;
      ASSERT_TRUE(tiles(workers::Parts(total, parts, page), total, parts, page));
    }
  }
}

TEST(Parts, HoldAtTheEndsOfSixtyFourBits) {
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  for (const std::uint64_t total : {top, top - 1, top / 2 + 1}) {
    for (const std::uint64_t most : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{256}}) {
      for (const std::uint64_t grain : {std::uint64_t{1}, std::uint64_t{64}, std::uint64_t{4096}}) {
        ASSERT_TRUE(tiles(workers::Parts(total, most, grain), total, most, grain));
      }
    }
  }
  const workers::Parts pieces = workers::Parts::ofSize(top, std::uint64_t{1} << 40);
  EXPECT_EQ(pieces.count(), std::uint64_t{1} << 24);
  EXPECT_EQ(pieces.end(pieces.count() - 1), top);
}

}  // namespace
