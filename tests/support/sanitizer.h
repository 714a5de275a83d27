// Test support: whether this build runs under AddressSanitizer, whose shadow
// memory reserves terabytes of address space, so no test can bound a
// process's address space under it.
#ifndef QZ_TESTS_SANITIZER_H
#define QZ_TESTS_SANITIZER_H

#if defined(__SANITIZE_ADDRESS__)
#define QZ_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QZ_TEST_ASAN 1
#endif
#endif

namespace qztest {

#ifdef QZ_TEST_ASAN
constexpr bool underAddressSanitizer = true;
#else
constexpr bool underAddressSanitizer = false;
#endif

}  // namespace qztest

#endif  // QZ_TESTS_SANITIZER_H
