// Test support: arrays built from values, and modules called through the
// host stand-in's real loader with their result, error and warnings captured.
#ifndef QZ_TESTS_MODULETEST_H
#define QZ_TESTS_MODULETEST_H

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "qzembed/embedding.h"

namespace qztest {

// Path of a module built by this tree: modulePath("pixquot").
std::string modulePath(const std::string& name);
// Path of a module built only for tests (addModule(... OUTPUT_DIR ${QZ_TEST_MODULE_OUTPUT})).
std::string testModulePath(const std::string& name);

// The module, loaded once per test program and kept loaded, so its static
// state lives from one call to the next as in a host session.
qz::Module& sharedModule(const std::string& name);

// An array of the given class and dimensions holding the values, converted
// to the class's element type, in storage order. Fewer values than elements
// leave the rest 0.
template <typename T>
qz::ArrayPtr arrayOf(qzClassID classID, const std::vector<qzSize64>& dims,
                     const std::vector<T>& values, qzComplexity complexity = qzREAL) {
  qz::ArrayPtr array = qz::makeArray(classID, dims, complexity);
  const qzSize64 count = qzGetNumberOfElements_w64(array.get());
  EXPECT_LE(values.size(), count) << "more values than elements";
  EXPECT_EQ(qz::elementSize(classID), sizeof(T)) << "element type does not match the class";
  if (!values.empty())
    std::memcpy(qzGetData(array.get()), values.data(), values.size() * sizeof(T));
  return array;
}

// A 1 x 1 double, and a row of doubles.
qz::ArrayPtr scalar(double value);
qz::ArrayPtr row(const std::vector<double>& values);

// The elements of an array as a vector of its element type.
template <typename T>
std::vector<T> valuesOf(const qzArray* array) {
  const qzSize64 count = qzGetNumberOfElements_w64(array);
  EXPECT_EQ(qzGetElementSize(array), sizeof(T)) << "element type does not match the class";
  const T* data = static_cast<const T*>(qzGetData(array));
  return std::vector<T>(data, data + count);
}

// Calls the module with the arrays as inputs.
qz::CallResult callModule(qz::Module& module, std::initializer_list<const qzArray*> inputs,
                          int numResults = 1);

// gtest assertions on a call outcome.
::testing::AssertionResult succeeded(const qz::CallResult& outcome);
::testing::AssertionResult failedWith(const qz::CallResult& outcome, const std::string& identifier,
                                      const std::string& message);

}  // namespace qztest

#endif  // QZ_TESTS_MODULETEST_H
