// Test support: see moduletest.h.
#include "moduletest.h"

namespace qztest {

// Only joins the text; a missing file shows up when the module is loaded.
std::string modulePath(const std::string& name) {
  return std::string(QZ_TEST_MODULE_DIR) + "/" + name + ".so";
}

std::string testModulePath(const std::string& name) {
  return std::string(QZ_TEST_ONLY_MODULE_DIR) + "/" + name + ".so";
}

// The cache is created on the first call and lasts until the program exits, so the returned
// reference stays usable across tests.
qz::Module& sharedModule(const std::string& name) {
  static qz::ModuleCache loaded;
  return loaded.load(modulePath(name));
}

qz::ArrayPtr scalar(double value) { return arrayOf<double>(qzDOUBLE_CLASS, {1, 1}, {value}); }

// An empty vector gives a 1 x 0 array.
qz::ArrayPtr row(const std::vector<double>& values) {
  return arrayOf<double>(qzDOUBLE_CLASS, {1, values.size()}, values);
}

// The module gets bare pointers, so the caller must keep the arrays alive until the call returns.
qz::CallResult callModule(qz::Module& module, std::initializer_list<const qzArray*> inputs,
                          int numResults) {
  return module.call(std::vector<const qzArray*>(inputs), numResults);
}

::testing::AssertionResult succeeded(const qz::CallResult& outcome) {
  // A call can report success and still leave no result, so both are required.
  if (outcome.ok && outcome.result) return ::testing::AssertionSuccess();
  if (outcome.ok) return ::testing::AssertionFailure() << "the call left no result";
  return ::testing::AssertionFailure()
         << "the call failed: [" << outcome.identifier << "] " << outcome.message;
}

::testing::AssertionResult failedWith(const qz::CallResult& outcome, const std::string& identifier,
                                      const std::string& message) {
  if (outcome.ok) return ::testing::AssertionFailure() << "the call succeeded";
  // Checked before the texts, so a failed call that also hands over a result is rejected even when
  // its identifier and message match.
  if (outcome.result) return ::testing::AssertionFailure() << "a failed call handed a result over";
  // Both strings must match in full; a partial match is a failure.
  if (outcome.identifier != identifier || outcome.message != message) {
    return ::testing::AssertionFailure()
           << "failed with [" << outcome.identifier << "] \"" << outcome.message << "\", expected ["
           << identifier << "] \"" << message << "\"";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qztest
