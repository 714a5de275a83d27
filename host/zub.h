// Module runtime services (libzub): the entry-point convention and the
// error and warning service. Include this header in a module; it brings the
// array services of qz.h with it.
#ifndef QZ_HOST_ZUB_H
#define QZ_HOST_ZUB_H

#include "qz.h"

extern "C" {

// The one entry point every module exports. The host passes the count of
// results requested, the result slots (room for at least one, all null), the
// count of input arguments and the inputs, which stay the host's and are only
// read. The module leaves its new array in resultSlots[0]; from then on the
// host owns it.
QZ_API void zubFunction(int numResults, qzArray* resultSlots[], int numInputs,
                        const qzArray* inputs[]);

// Errors never return: the host abandons the call, frees every array the call
// created and hands the identifier and text to the caller. The text of
// zubErrMsgTxt and zubWarnMsgTxt is shown as it stands, never used as a format.
[[noreturn]] QZ_API void zubErrMsgTxt(const char* text);
[[noreturn]] QZ_API void zubErrMsgIdAndTxt(const char* identifier, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Records a warning for the caller and returns; the call goes on.
QZ_API void zubWarnMsgTxt(const char* text);

}  // extern "C"

#endif  // QZ_HOST_ZUB_H
