// The wrapper stand-in's call record: which image functions it handed out
// and which one ran last, so a host can tell which division path a call
// took. Kept in a library of its own (libspraxrecord), which libsprax writes
// and a host reads; every entry is atomic, as a module may call the functions
// from worker threads of its own.
#ifndef SPRAX_CALLRECORD_H
#define SPRAX_CALLRECORD_H

#ifndef SPRAX_API
#define SPRAX_API __attribute__((visibility("default")))
#endif

extern "C" {

// Forgets the image function that ran last (not what was handed out).
SPRAX_API void spraxResetCallRecord();
// The name of the image function that ran last since the reset, or null.
SPRAX_API const char* spraxLastCalled();
// How many image-function calls ran since the reset.
SPRAX_API unsigned long spraxCallCount();
// Whether the named function was ever handed out by getMethodPointer.
SPRAX_API bool spraxWasHandedOut(const char* name);

}  // extern "C"

namespace sprax {

// Called by each image function with its own name (a string literal that
// lives as long as the library), and by getMethodPointer for each address
// it hands out.
SPRAX_API void noteCall(const char* name);
SPRAX_API void noteHandedOut(const char* name);

}  // namespace sprax

#endif  // SPRAX_CALLRECORD_H
