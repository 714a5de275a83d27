// A module that includes one header named by its build, to show what a module
// can reach: the host's declarations build, the host stand-in's own headers
// and the embedding API are not found.
#include "host/zub.h"
#include QZ_REACH_HEADER

void zubFunction(int /*numResults*/, qzArray* resultSlots[], int /*numInputs*/,
                 const qzArray* /*inputs*/[]) {
  resultSlots[0] = nullptr;
}
