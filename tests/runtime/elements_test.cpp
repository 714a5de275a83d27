// The host's element copies between layouts: interleaved channels to planes
// and back (the loops of their own for two to four channels) and every other
// pair of steps, against a copy written straight from the layout's
// definition, at lengths around the vector widths and the split over the
// host's threads, from starts that are not aligned, for every element size;
// and the copy out of a block of a larger image, its rows apart.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qzembed/embedding.h"

namespace {

struct CopyCase {
  const char* name;
  qzSize64 count;     // positions
  qzSize64 channels;  // per position
  bool toPlanes;      // interleaved to planes, else planes to interleaved
  // Elements between the planes beyond count: a piece's planes inside a
  // longer image's.
  qzSize64 planeSlack;
  // Elements the runs start past an aligned address.
  std::size_t offset;
  // Steps other than interleaved and planes: the general loop.
  std::ptrdiff_t interleavedStep = 0;  // 0: channels
};

std::string caseName(const testing::TestParamInfo<CopyCase>& info) { return info.param.name; }

// Below copyPartElements (65536) a copy is one part on the calling thread;
// above it, parts over the workers, the last one shorter.
const CopyCase copyCases[] = {
    {"OnePositionRgbToPlanes", 1, 3, true, 0, 0},
    {"OnePositionRgbToInterleaved", 1, 3, false, 0, 0},
    {"TailBelowAVX2BytesRgb", 31, 3, true, 0, 1},
    {"TailAboveAVX2BytesRgb", 33, 3, false, 0, 1},
    {"TwoChannels", 1000, 2, true, 7, 0},
    {"TwoChannelsBack", 1001, 2, false, 7, 3},
    {"FourChannels", 999, 4, true, 0, 1},
    {"FourChannelsBack", 1003, 4, false, 1, 0},
    {"PiecePlanesInALongerImage", 5000, 3, true, 123, 0},
    {"PiecePlanesInALongerImageBack", 5000, 3, false, 123, 1},
    {"SplitOverThreadsWithARemainder", 65536 * 5 + 17, 3, true, 0, 1},
    {"SplitOverThreadsWithARemainderBack", 65536 * 5 + 17, 3, false, 0, 1},
    {"OneAboveOnePart", 65537, 3, true, 0, 0},
    {"OneBelowOnePart", 65535, 3, false, 0, 0},
    {"FiveChannelsTakeTheGeneralLoop", 777, 5, true, 0, 0},
    {"FiveChannelsTakeTheGeneralLoopBack", 777, 5, false, 0, 1},
    {"SteppedPositionsTakeTheGeneralLoop", 500, 3, true, 0, 0, 4},
    {"SteppedPositionsTakeTheGeneralLoopBack", 500, 3, false, 0, 0, 4},
};

class ElementCopy : public testing::TestWithParam<CopyCase> {};

// Element i of a copy's source: every element different, at every size
// (the high bytes vary too), so that a swapped channel or a shifted run shows.
template <typename T>
T elementAt(std::size_t i) {
  return static_cast<T>(static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull + i);
}

// The first element where a copy's target differs from what was expected.
template <typename T>
void expectSame(const std::vector<T>& target, const std::vector<T>& expected, const char* what) {
  ASSERT_EQ(target.size(), expected.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] != expected[i]) {
      FAIL() << "element " << i << " of the " << what << " differs (" << sizeof(T)
             << "-byte elements)";
    }
  }
}

// Every element size the copies take.
template <class Check>
void forEachElementSize(const Check& check) {
  check(std::uint8_t{});
  check(std::uint16_t{});
  check(std::uint32_t{});
  check(std::uint64_t{});
}

template <typename T>
void checkCopy(const CopyCase& row) {
  const std::ptrdiff_t step =
      row.interleavedStep != 0 ? row.interleavedStep : static_cast<std::ptrdiff_t>(row.channels);
  const auto plane = static_cast<std::ptrdiff_t>(row.count + row.planeSlack);
  const std::size_t interleavedSize = row.offset + static_cast<std::size_t>(step) * row.count;
  const std::size_t planesSize = row.offset + static_cast<std::size_t>(plane) * row.channels;
  std::vector<T> interleaved(interleavedSize);
  std::vector<T> planes(planesSize);
  std::vector<T>& source = row.toPlanes ? interleaved : planes;
  std::vector<T>& target = row.toPlanes ? planes : interleaved;
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = elementAt<T>(i);
  // The target's elements no position maps to must stay as they were.
  for (std::size_t i = 0; i < target.size(); ++i) target[i] = static_cast<T>(0x5A);
  std::vector<T> expected = target;
  for (qzSize64 p = 0; p < row.count; ++p) {
    for (qzSize64 c = 0; c < row.channels; ++c) {
      const std::size_t atInterleaved = row.offset + p * static_cast<std::size_t>(step) + c;
      const std::size_t atPlanes = row.offset + c * static_cast<std::size_t>(plane) + p;
      if (row.toPlanes) {
        expected[atPlanes] = interleaved[atInterleaved];
      } else {
        expected[atInterleaved] = planes[atPlanes];
      }
    }
  }

  T* i0 = interleaved.data() + row.offset;
  T* p0 = planes.data() + row.offset;
  if (row.toPlanes) {
    qz::copyElements(i0, step, 1, p0, 1, plane, row.count, row.channels, sizeof(T));
  } else {
    qz::copyElements(p0, 1, plane, i0, step, 1, row.count, row.channels, sizeof(T));
  }
  expectSame(target, expected, "target");
}

TEST_P(ElementCopy, GivesWhatTheLayoutsSay) {
  forEachElementSize([](auto element) { checkCopy<decltype(element)>(GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(Layouts, ElementCopy, testing::ValuesIn(copyCases), caseName);

struct RowsCase {
  const char* name;
  qzSize64 rowPositions;  // positions a row
  qzSize64 gap;           // elements between one row's end and the next's start
  qzSize64 first;         // the first position copied
  qzSize64 count;         // positions copied
  qzSize64 channels;
};

std::string rowsName(const testing::TestParamInfo<RowsCase>& info) { return info.param.name; }

// Pieces that start and end inside a row, rows of one position, and runs
// long enough to be split over the threads (65536 positions a part), with
// their parts' ends inside rows.
const RowsCase rowsCases[] = {
    {"WholeRows", 7, 5, 0, 21, 3},
    {"StartsAndEndsInsideARow", 7, 5, 3, 16, 3},
    {"OneRow", 9, 2, 0, 9, 3},
    {"APieceOfOneRow", 9, 2, 10, 4, 3},
    {"OnePositionARow", 1, 3, 1, 5, 3},
    {"TwoChannels", 33, 1, 5, 200, 2},
    {"FourChannels", 31, 4, 2, 100, 4},
    {"FiveChannelsTakeTheGeneralLoop", 13, 3, 1, 50, 5},
    {"SplitOverThreadsPartsEndInsideRows", 1000, 24, 17, 65536 * 3 + 501, 3},
    {"OneAboveOnePart", 1024, 3072, 0, 65537, 3},
};

class RowsCopy : public testing::TestWithParam<RowsCase> {};

template <typename T>
void checkRowsCopy(const RowsCase& row) {
  qz::ElementLayout layout;
  layout.channels = row.channels;
  layout.positionStep = static_cast<std::ptrdiff_t>(row.channels);
  layout.channelStep = 1;
  layout.rowPositions = row.rowPositions;
  layout.rowStep = static_cast<std::ptrdiff_t>(row.rowPositions * row.channels + row.gap);
  const qzSize64 end = row.first + row.count;
  layout.positions = end;
  const qzSize64 rows = (end + row.rowPositions - 1) / row.rowPositions;
  std::vector<T> source(rows * static_cast<std::size_t>(layout.rowStep));
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = elementAt<T>(i);
  std::vector<T> planes(row.count * row.channels, static_cast<T>(0x5A));
  std::vector<T> expected(planes.size());
  for (qzSize64 p = 0; p < row.count; ++p) {
    const qzSize64 at = row.first + p;
    for (qzSize64 c = 0; c < row.channels; ++c) {
      expected[c * row.count + p] =
          source[at / row.rowPositions * static_cast<std::size_t>(layout.rowStep) +
                 at % row.rowPositions * row.channels + c];
    }
  }
  qz::copyFromRows(source.data(), layout, row.first, planes.data(), 1,
                   static_cast<std::ptrdiff_t>(row.count), row.count, sizeof(T));
  expectSame(planes, expected, "planes");
}

TEST_P(RowsCopy, ReadsEachRowWhereItLies) {
  forEachElementSize([](auto element) { checkRowsCopy<decltype(element)>(GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(Blocks, RowsCopy, testing::ValuesIn(rowsCases), rowsName);

}  // namespace
