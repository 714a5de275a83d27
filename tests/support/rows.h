// Test support: how a row of a table of cases shows, in the test names that
// ctest lists and in failure messages: by its name field, never as raw bytes.
#ifndef QZ_TESTS_ROWS_H
#define QZ_TESTS_ROWS_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace qztest {

// The test name of a row: INSTANTIATE_TEST_SUITE_P(Rows, Suite, values, qztest::RowName()).
struct RowName {
  template <typename Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
    return std::string(row.param.name);
  }
};

// A row printed as its name. GoogleTest finds it through the row's own
// namespace, so a test file declares `using qztest::operator<<;` there.
template <typename Row>
auto operator<<(std::ostream& os, const Row& row) -> decltype(row.name, os) {
  return os << row.name;
}

}  // namespace qztest

#endif  // QZ_TESTS_ROWS_H
