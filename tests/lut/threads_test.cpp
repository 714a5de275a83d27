// The lookup-table modules over worker threads, through the real loader:
// every result bit for bit that of one thread, for two- and three-dimensional
// images around the split boundaries (where a part spans two channels), and
// no thread outlives a module, which unloads and loads again cleanly.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "moduletest.h"
#include "threadtest.h"

namespace {

using qztest::succeeded;

// Rows x columns (x 3 for the three-dimensional calls): around the calling
// thread's limit (twice the smallest part, 262144 elements) and into three
// and four parts, whose boundaries fall inside channels.
struct Shape {
  qzSize64 rows;
  qzSize64 columns;
  bool planes;
};
const std::vector<Shape> shapes = {
    {524287, 1, false}, {1, 524288, false}, {727, 1091, false}, {1031, 1019, false},
    {174762, 1, true},  {174763, 1, true},  {401, 653, true},   {419, 839, true},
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
  }
  return results;
}

class LutThreads : public ::testing::TestWithParam<const char*> {
 protected:
  void TearDown() override { qztest::restoreThreadSetting(); }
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
