// Work split over threads, run through qzrun as a user runs it: each array
// sized at and around the boundaries of one split (its page, its band, its
// part), each call made with thread counts from one to more than the cores,
// and every element of the result checked against a value worked out from
// the element's index alone, never only against another run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qzrun_fixture.h"
#include "values.h"

namespace {

using qzruntest::Outcome;
using qzruntest::QzrunTest;
using qzruntest::slurp;

// The value of element i (in the file's order) of an input of count
// elements.
using Pattern = std::function<std::uint32_t(std::uint64_t i, std::uint64_t count)>;

// Neighbours differ and the pattern does not repeat at any power of two, so
// an element moved, dropped or doubled shows.
std::uint32_t mixed(std::uint64_t i, std::uint64_t) {
  return static_cast<std::uint32_t>((i * 7 + i / 251 + i / 65521) & 0xFFFF);
}

struct SplitCase {
  std::string name;
  int elementBytes;  // 1: uint8, 2: uint16
  std::vector<qzSize64> shape;
  bool fortran;  // the input file's order
  // The call; "in.npy" is the input, "ones.npy" an array of ones like it.
  std::vector<std::string> call;
  // The result's element from the input's, as the module's rule gives it.
  std::function<std::uint32_t(std::uint32_t)> rule;
  Pattern pattern = mixed;
};

std::uint32_t same(std::uint32_t v) { return v; }

// The bytes of a .npy file of the case's element type, shape and order.
std::string npyOf(const SplitCase& c, const Pattern& pattern) {
  qzSize64 count = 1;
  std::string shape;
  for (const qzSize64 d : c.shape) {
    count *= d;
    shape += std::to_string(d) + ", ";
  }
  std::string data(static_cast<std::size_t>(count) * c.elementBytes, '\0');
  for (qzSize64 i = 0; i < count; ++i) {
    const std::uint32_t v = pattern(i, count) & (c.elementBytes == 1 ? 0xFF : 0xFFFF);
    if (c.elementBytes == 1) {
      data[i] = static_cast<char>(v);
    } else {
      const auto v16 = static_cast<std::uint16_t>(v);
      std::memcpy(&data[2 * i], &v16, 2);
    }
  }
  return qzruntest::npyFile(std::string("{'descr': '") + (c.elementBytes == 1 ? "|u1" : "<u2") +
                                "', 'fortran_order': " + (c.fortran ? "True" : "False") +
                                ", 'shape': (" + shape + "), }",
                            data);
}

// The thread counts every case runs with: one, a few around the small
// counts, a prime, and more than the processors this machine has.
std::vector<int> threadCounts() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const std::set<int> counts = {1, 2, 3, 4, 7, cores + 3};
  return {counts.begin(), counts.end()};
}

class Splits : public QzrunTest, public ::testing::WithParamInterface<SplitCase> {
 protected:
  // Checks a result qzrun wrote: its shape, and every element, in the
  // column-major order qzrun writes, against the rule applied to the input
  // element at the same place.
  void expectResult(const SplitCase& c, const std::string& written, int threads) {
    const std::string where = " with " + std::to_string(threads) + " threads";
    ASSERT_GE(written.size(), 10u) << where;
    const std::size_t headerLength =
        static_cast<unsigned char>(written[8]) | static_cast<unsigned char>(written[9]) << 8;
    const std::string header = written.substr(10, headerLength);
    ASSERT_NE(header.find("'fortran_order': True"), std::string::npos) << header;
    const int size = header.find("u1") != std::string::npos ? 1 : 2;
    const char* data = written.data() + 10 + headerLength;
    qzSize64 count = 1;
    for (const qzSize64 d : c.shape) count *= d;
    ASSERT_EQ(written.size() - 10 - headerLength, count * size) << header << where;
    // Where element k of the column-major result lies in the input file.
    std::vector<qzSize64> index(c.shape.size(), 0);
    std::size_t wrong = 0;
    for (qzSize64 k = 0; k < count; ++k) {
      qzSize64 fileIndex = 0;
      if (c.fortran) {
        fileIndex = k;
      } else {
        for (std::size_t axis = 0; axis < c.shape.size(); ++axis) {
          fileIndex = fileIndex * c.shape[axis] + index[axis];
        }
      }
      const std::uint32_t expected =
          c.rule(c.pattern(fileIndex, count) & (c.elementBytes == 1 ? 0xFF : 0xFFFF));
      std::uint32_t got = static_cast<unsigned char>(data[k * size]);
      if (size == 2) {
        std::uint16_t v16 = 0;
        std::memcpy(&v16, data + k * size, 2);
        got = v16;
      }
      if (got != expected && wrong++ < 3) {
        ADD_FAILURE() << "element " << k << " is " << got << ", not " << expected << where;
      }
      for (std::size_t axis = 0; axis < index.size() && ++index[axis] == c.shape[axis]; ++axis) {
        index[axis] = 0;
      }
    }
    EXPECT_EQ(wrong, 0u) << "elements wrong of " << count << where;
  }
};

TEST_P(Splits, EveryElementLandsWhereItsIndexSays) {
  const SplitCase& c = GetParam();
  write("in.npy", npyOf(c, c.pattern));
  if (std::find(c.call.begin(), c.call.end(), "ones.npy") != c.call.end()) {
    write("ones.npy", npyOf(c, [](std::uint64_t, std::uint64_t) { return 1u; }));
  }
  for (const int threads : threadCounts()) {
    std::vector<std::string> words = {"--threads", std::to_string(threads)};
    words.insert(words.end(), c.call.begin(), c.call.end());
    words.insert(words.end(), {"-o", "out.npy"});
    const Outcome outcome = run(words);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    expectResult(c, slurp(folder_ / "out.npy"), threads);
  }
}

// The reordering of C-order data moves pieces of 2 MiB of the file, each
// shared among the threads in bands of whole tiles (256 rows of elements of
// up to 8 bytes, 64 bytes of each row) once it holds 512 KiB. Rows of a
// few elements are cut into bands of rows: 2731 tiles of rows in a piece of
// uint8 rows of 3, 820 in one of uint16 rows of 5, neither a multiple of
// the part counts, and a last piece shorter still. Long rows are cut into
// bands of columns: 65 tiles across rows of 4099.
INSTANTIATE_TEST_SUITE_P(
    Qzrun, Splits,
    ::testing::Values(
        SplitCase{
            "ReorderRowBandsUint8", 1, {699050 + 300001, 3}, false, {"{echo}", "in.npy"}, same},
        SplitCase{
            "ReorderRowBandsUint16", 2, {2 * 209715 + 4097, 5}, false, {"{echo}", "in.npy"}, same},
        SplitCase{"ReorderColumnBands", 1, {301, 4099}, false, {"{echo}", "in.npy"}, same}),
    qzruntest::RowName());

}  // namespace
