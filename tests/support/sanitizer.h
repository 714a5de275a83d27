// Test support: whether this build runs under AddressSanitizer, whose shadow
// memory reserves terabytes of address space, so no test can bound a
// process's address space under it.
#ifndef QZ_TESTS_SANITIZER_H
#define QZ_TESTS_SANITIZER_H

#include "qzembed/sanitizer.h"

namespace qztest {

#ifdef QZ_ADDRESS_SANITIZER
constexpr bool underAddressSanitizer = true;
#else
constexpr bool underAddressSanitizer = false;
#endif

}  // namespace qztest

#endif  // QZ_TESTS_SANITIZER_H
