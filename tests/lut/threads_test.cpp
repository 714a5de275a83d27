// The lookup-table modules over worker threads, through the real loader:
// every element through its channel's table and every result bit for bit
// that of one thread, for two- and three-dimensional
// images around the split boundaries (where a part spans two channels), and
// no thread outlives a module, which unloads and loads again cleanly.
#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "luttest.h"
#include "moduletest.h"
#include "qzembed/embedding.h"
#include "threadtest.h"

namespace {

using qztest::succeeded;

// Rows x columns (x 3 for the three-dimensional calls): around the calling
// thread's limit (twice the smallest part, 65536 elements), into three and
// four parts, and into more parts than threads, whose boundaries fall inside
// channels.
struct Shape {
  qzSize64 rows;
  qzSize64 columns;
  bool planes;
};
const std::vector<Shape> shapes = {
    {65535, 1, false},  {1, 65536, false},  {98305, 1, false},   {262143, 1, false},
    {1, 262144, false}, {727, 1091, false}, {1031, 1019, false}, {21845, 1, true},
    {21846, 1, true},   {87381, 1, true},   {87382, 1, true},    {401, 653, true},
    {419, 839, true},
};

// The parameters of each module: a factor, or a curve; one per channel for
// three planes.
std::vector<qz::ArrayPtr> parameters(const std::string& name, bool planes) {
  std::vector<qz::ArrayPtr> arrays;
  auto value = [&](double single, std::vector<double> triple) {
    arrays.push_back(planes ? qztest::row(triple) : qztest::scalar(single));
  };
  if (name == "lutcurve") {
    value(1000, {1000, 2000, 500});
    value(60000, {60000, 50000, 65000});
    value(0, {0, 100, 200});
    value(65535, {65535, 60000, 50000});
    value(0.6, {0.6, 1.3, 2.2});
  } else {
    value(3.7, {3.7, 0.4, 1.9});
  }
  return arrays;
}

// The table of channel ch (0 for a two-dimensional image), from the same
// values as parameters(), by the formulas written apart from the modules.
luttest::Formula formulaFor(const std::string& name, bool planes, int ch) {
  if (name == "lutcurve") {
    const luttest::CurveValues curve =
        planes ? luttest::CurveValues{std::array<double, 3>{1000, 2000, 500}[ch],
                                      std::array<double, 3>{60000, 50000, 65000}[ch],
                                      std::array<double, 3>{0, 100, 200}[ch],
                                      std::array<double, 3>{65535, 60000, 50000}[ch],
                                      std::array<double, 3>{0.6, 1.3, 2.2}[ch]}
               : luttest::CurveValues{1000, 60000, 0, 65535, 0.6};
    return [curve](int v) { return luttest::curveEntry(v, curve); };
  }
  const double factor = planes ? std::array<double, 3>{3.7, 0.4, 1.9}[ch] : 3.7;
  if (name == "lutquot") return [factor](int v) { return luttest::quotientEntry(v, factor); };
  return [factor](int v) { return luttest::productEntry(v, factor); };
}

// Every element of a result against its channel's formula. The results are
// created uninitialised, and the host fills such memory with a pattern for
// these tests: an element no part wrote shows.
void expectMapped(const std::string& name, bool planes, const std::uint16_t* pixels,
                  const std::vector<std::uint16_t>& result) {
  const std::size_t count = result.size();
  const std::size_t run = planes ? count / 3 : count;
  std::vector<luttest::Formula> formulas;
  for (int ch = 0; ch < (planes ? 3 : 1); ++ch) formulas.push_back(formulaFor(name, planes, ch));
  std::size_t wrong = 0;
  std::size_t first = count;
  for (std::size_t e = 0; e < count; ++e) {
    if (result[e] != formulas[e / run](pixels[e])) {
      ++wrong;
      first = std::min(first, e);
    }
  }
  EXPECT_EQ(wrong, 0u) << "elements off their table, the first at " << first;
}

std::vector<std::vector<std::uint16_t>> mapAll(qz::Module& module, const std::string& name) {
  std::vector<std::vector<std::uint16_t>> results;
  for (const Shape& shape : shapes) {
    std::vector<qzSize64> dims = {shape.rows, shape.columns};
    if (shape.planes) dims.push_back(3);
    qz::ArrayPtr image = qz::makeArray(qzUINT16_CLASS, dims);
    std::mt19937 rng(static_cast<std::uint32_t>(shape.rows * 7 + shape.columns));
    const qzSize64 count = qzGetNumberOfElements_w64(image.get());
    std::uint16_t* pixels = qz::dataOf<std::uint16_t>(image.get());
    for (qzSize64 i = 0; i < count; ++i) pixels[i] = static_cast<std::uint16_t>(rng());
    const std::vector<qz::ArrayPtr> params = parameters(name, shape.planes);
    std::vector<const qzArray*> inputs = {image.get()};
    for (const qz::ArrayPtr& p : params) inputs.push_back(p.get());
    qz::CallResult outcome = module.call(inputs);
    EXPECT_TRUE(succeeded(outcome)) << name << " " << shape.rows << " x " << shape.columns;
    results.push_back(outcome.result ? qztest::valuesOf<std::uint16_t>(outcome.result.get())
                                     : std::vector<std::uint16_t>());
    expectMapped(name, shape.planes, pixels, results.back());
  }
  return results;
}

class LutThreads : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { qz::setPoisonUninitialised(true); }
  void TearDown() override {
    qz::setPoisonUninitialised(false);
    qztest::restoreThreadSetting();
  }
};

TEST_P(LutThreads, GiveTheResultsOfOneThreadAndLeaveWithTheModule) {
  const std::string name = GetParam();
  const std::string path = qztest::modulePath(name);
  const int threadsBefore = qztest::processThreads();

  std::vector<std::vector<std::uint16_t>> alone;
  {
    auto module = qztest::loadWithThreads(path, 1);
    alone = mapAll(*module, name);
    EXPECT_EQ(qztest::processThreads(), threadsBefore) << "one thread started workers";
  }
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE("load " + std::to_string(load));
    auto module = qztest::loadWithThreads(path, 3);
    const std::vector<std::vector<std::uint16_t>> split = mapAll(*module, name);
    EXPECT_EQ(qztest::processThreads(), threadsBefore + 2) << "the pool did not start";
    ASSERT_EQ(split.size(), alone.size());
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      SCOPED_TRACE(std::to_string(shapes[i].rows) + " x " + std::to_string(shapes[i].columns) +
                   (shapes[i].planes ? " x 3" : ""));
      EXPECT_TRUE(split[i] == alone[i]) << "results differ from one thread's";
    }
    module.reset();
    EXPECT_FALSE(qztest::stillLoaded(path)) << "the module stayed mapped";
    EXPECT_EQ(qztest::processThreads(), threadsBefore) << "a worker outlived the module";
  }
}

INSTANTIATE_TEST_SUITE_P(Modules, LutThreads, ::testing::Values("lutquot", "lutprod", "lutcurve"),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                           return std::string(row.param);
                         });

}  // namespace
