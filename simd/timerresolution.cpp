// Highway's library measures the resolution of its timer while it is being
// loaded, for its own benchmarking helper (hwy::Measure): about 5 ms, more
// than a whole small call takes, paid by every process that loads Highway.
// Nothing here measures with Highway, so this answers that question in
// Highway's place, at once.
//
// It can because Highway asks through its symbol table. The wrapper stand-in
// holds this definition, and a module that loads the wrapper lists it before
// Highway among its libraries, so the loader finds it first when it binds
// Highway's own call (a test holds pixquot to that order). qzrun, which links
// Highway for its reordering, holds it too and exports it, and a program is
// searched before every library it loads.
#include <cstdint>

#include "hwy/nanobenchmark.h"

namespace hwy {
namespace platform {

// The declaration is Highway's own, so a change of its signature stops the
// build rather than binding a mismatched function. One tick, the finest
// resolution there is: a caller that used it (none here does) would time
// shorter runs than Highway would advise, never read a wrong clock.
std::uint64_t TimerResolution() { return 1; }

}  // namespace platform
}  // namespace hwy
