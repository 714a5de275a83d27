// Whether this build runs under AddressSanitizer, for the code that must act
// on it (the host's block store marks kept memory unusable; tests cannot
// bound the address space of a process whose shadow memory reserves
// terabytes). GCC says so by a macro, clang by a feature test.
#ifndef QZEMBED_SANITIZER_H
#define QZEMBED_SANITIZER_H

#if defined(__SANITIZE_ADDRESS__)
#define QZ_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QZ_ADDRESS_SANITIZER 1
#endif
#endif

#endif  // QZEMBED_SANITIZER_H
