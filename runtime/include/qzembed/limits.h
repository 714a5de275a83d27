// The limits every host keeps, in one place, so that a call refused by one
// host is refused by the other with the same bound.
#ifndef QZEMBED_LIMITS_H
#define QZEMBED_LIMITS_H

namespace qz {

// The most results a call may ask for. The host makes a slot for each one
// asked for; far more than any module returns is surely a mistake.
inline constexpr int maxResults = 1024;

// The most worker threads a module's pool starts. A host refuses a larger
// count rather than let the pool cut it quietly.
inline constexpr unsigned maxThreads = 256;

}  // namespace qz

#endif  // QZEMBED_LIMITS_H
