// The reordering helper against a plain reference written from the index
// rule, for shapes of every rank, element sizes with and without a fast
// copy, and runs of rows that start and end inside the tiles.
#include "layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "rows.h"

#if QZRUN_LAYOUT_TARGETS
#include "everytarget.h"
#endif

namespace {

using qztest::operator<<;
using Shape = std::vector<qzSize64>;

qzSize64 countOf(const Shape& shape) {
  return std::accumulate(shape.begin(), shape.end(), qzSize64{1}, std::multiplies<>());
}

// Column-major position of the element at row-major position k.
qzSize64 columnMajorIndex(const Shape& shape, qzSize64 k) {
  qzSize64 index = 0;
  qzSize64 stride = 1;
  std::vector<qzSize64> subscript(shape.size());
  for (std::size_t axis = shape.size(); axis-- > 0;) {
    subscript[axis] = k % shape[axis];
    k /= shape[axis];
  }
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    index += subscript[axis] * stride;
    stride *= shape[axis];
  }
  return index;
}

struct LayoutCase {
  std::string name;
  Shape shape;
  std::size_t elementSize;
};

class Layout : public testing::TestWithParam<LayoutCase> {};
// The shapes with a first axis, which runs of rows cut.
class RowRuns : public Layout {};

// Bytes that tell every element and every byte of it apart.
std::vector<unsigned char> pattern(qzSize64 count, std::size_t size) {
  std::vector<unsigned char> bytes(count * size);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
  return bytes;
}

void wholeArrayMatchesTheIndexRule(const LayoutCase& row) {
  const auto& [name, shape, size] = row;
  const qzSize64 count = countOf(shape);
  const std::vector<unsigned char> rowMajor = pattern(count, size);
  std::vector<unsigned char> columnMajor(count * size);
  qzrun::columnMajorFromRowMajor(rowMajor.data(), columnMajor.data(), shape, size);
  for (qzSize64 k = 0; k < count; ++k) {
    const qzSize64 target = columnMajorIndex(shape, k);
    ASSERT_EQ(0, std::memcmp(&columnMajor[target * size], &rowMajor[k * size], size)) << k;
  }
  std::vector<unsigned char> back(count * size);
  qzrun::rowMajorFromColumnMajor(columnMajor.data(), back.data(), shape, size);
  EXPECT_EQ(rowMajor, back);
}

void runsOfRowsLandWhereTheWholeArrayPutsThem(const LayoutCase& row) {
  const auto& [name, shape, size] = row;
  const qzSize64 count = countOf(shape);
  const qzSize64 rowElements = shape[0] == 0 ? 0 : count / shape[0];
  const std::vector<unsigned char> rowMajor = pattern(count, size);
  std::vector<unsigned char> whole(count * size);
  qzrun::columnMajorFromRowMajor(rowMajor.data(), whole.data(), shape, size);
  // Strips of 5 rows: a strip boundary falls inside a tile.
  std::vector<unsigned char> pieced(count * size, 0xEE);
  std::vector<unsigned char> gathered(count * size, 0xEE);
  for (qzSize64 first = 0; first < shape[0]; first += 5) {
    const qzSize64 rows = std::min<qzSize64>(5, shape[0] - first);
    qzrun::scatterRows(rowMajor.data() + first * rowElements * size, pieced.data(), shape, size,
                       first, rows);
    qzrun::gatherRows(whole.data(), gathered.data() + first * rowElements * size, shape, size,
                      first, rows);
  }
  EXPECT_EQ(whole, pieced);
  EXPECT_EQ(rowMajor, gathered);
}

// On every processor target compiled, since the register transposes are
// dispatched per target; once in a build without Highway.
template <class Body>
void onEveryTarget(const Body& body) {
#if QZRUN_LAYOUT_TARGETS
  qztest::onEveryTarget(body);
#else
  body();
#endif
}

TEST_P(Layout, WholeArrayMatchesTheIndexRuleBothWays) {
  onEveryTarget([] { wholeArrayMatchesTheIndexRule(GetParam()); });
}

TEST_P(RowRuns, LandWhereTheWholeArrayPutsThem) {
  onEveryTarget([] { runsOfRowsLandWhereTheWholeArrayPutsThem(GetParam()); });
}

const LayoutCase layoutCases[] = {
    LayoutCase{"scalar", {}, 2},
    LayoutCase{"row", {1, 37}, 4},
    LayoutCase{"column", {37, 1}, 8},
    LayoutCase{"vector", {40}, 1},
    LayoutCase{"gray", {33, 47}, 2},
    LayoutCase{"rgb", {35, 18, 3}, 2},
    LayoutCase{"rgb8", {17, 33, 3}, 1},
    LayoutCase{"fourD", {5, 7, 3, 2}, 4},
    LayoutCase{"fiveD", {3, 1, 4, 1, 5}, 16},
    LayoutCase{"odd", {19, 6, 2}, 12},
    LayoutCase{"empty", {4, 0, 3}, 2},
    LayoutCase{"tall", {70, 2}, 8},
    // Past a fast-path tile both ways: 256 rows, a cache line across.
    LayoutCase{"pastTiles", {300, 70}, 2},
    LayoutCase{"pastTilesRgb8", {261, 23, 3}, 1},
    LayoutCase{"pastTilesDouble", {19, 21}, 8},
    // Large enough to be moved in parts on the workers:
    // bands of rows, bands of columns, an odd last band.
    LayoutCase{"sharedRows", {1500, 301}, 2},
    LayoutCase{"sharedColumns", {40, 9001}, 4},
    LayoutCase{"sharedRgb", {300, 517, 3}, 2},
};

std::vector<LayoutCase> withAFirstAxis() {
  std::vector<LayoutCase> rows;
  for (const LayoutCase& row : layoutCases) {
    if (!row.shape.empty()) rows.push_back(row);
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Shapes, Layout, testing::ValuesIn(layoutCases), qztest::RowName());
INSTANTIATE_TEST_SUITE_P(Shapes, RowRuns, testing::ValuesIn(withAFirstAxis()), qztest::RowName());

}  // namespace

namespace {

// The task that goes alongside a move runs once, small run or shared one,
// and the move is the same with it as without.
TEST(LayoutAlongside, RunsOnceAndLeavesTheMoveAsItWas) {
  for (const Shape& shape : {Shape{3, 4}, Shape{1500, 301}, Shape{0, 5}}) {
    const qzSize64 count = countOf(shape);
    const std::vector<unsigned char> rowMajor = pattern(count, 2);
    std::vector<unsigned char> plain(count * 2);
    qzrun::scatterRows(rowMajor.data(), plain.data(), shape, 2, 0, shape[0]);
    for (const bool scatter : {true, false}) {
      int runs = 0;
      std::vector<unsigned char> moved(count * 2);
      if (scatter) {
        qzrun::scatterRows(rowMajor.data(), moved.data(), shape, 2, 0, shape[0], [&] { ++runs; });
        EXPECT_EQ(moved, plain) << shape[0] << " rows";
      } else {
        qzrun::gatherRows(plain.data(), moved.data(), shape, 2, 0, shape[0], [&] { ++runs; });
        EXPECT_EQ(moved, rowMajor) << shape[0] << " rows";
      }
      EXPECT_EQ(runs, 1) << shape[0] << " rows" << (scatter ? " scatter" : " gather");
    }
  }
}

}  // namespace
