// qzecho: a test module for qzrun. It returns a copy of input 1 (complex
// parts included); input 2, when given, asks for something else, so one
// module shows every way a call can end.
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "host/zub.h"

namespace {

enum Request {
  copyInput = 0,     // a copy of input 1
  warnThenCopy = 1,  // two warnings with line feeds, quotes and a tab, then the copy
  errorWithId = 2,   // an error with an identifier and a multi-line text
  plainError = 3,    // an error without identifier
  callCount = 4,     // calls since the module was loaded, as a 1 x 1 double
  noResult = 5,      // returns with the result slot left empty
  resultCount = 6,   // the count of results requested, as a 1 x 1 double
  threadCount = 7,   // QZ_NUM_THREADS as a 1 x 1 double, -1 when it is not set
  crash = 8,         // ends the process, as a module that crashes would
  // Writes a byte to the descriptor input 3 names, then waits (10 s at most)
  // until the one input 4 names can be read: 1 when it could, 0 when the
  // wait ran out. A caller that holds a lock the other side needs shows here.
  handshake = 9,
  // A result of input 1's class whose dimensions are input 3's values,
  // zero but for input 1's elements at its start and its end: as large as
  // asked while only those pages are touched, the rest left to the system's
  // zero pages.
  largeResult = 10,
};

int callsSinceLoad = 0;

qzArray* scalarResult(double value) {
  const qzSize dims[2] = {1, 1};
  qzArray* result = qzCreateNumericArray(2, dims, qzDOUBLE_CLASS, qzREAL);
  *static_cast<double*>(qzGetData(result)) = value;
  return result;
}

qzArray* copyOf(const qzArray* input) {
  const bool complex = qzIsComplex(input);
  qzArray* copy = qzCreateUninitNumericArray(qzGetNumberOfDimensions(input), qzGetDimensions(input),
                                             qzGetClassID(input), complex ? qzCOMPLEX : qzREAL);
  const std::size_t bytes =
      static_cast<std::size_t>(qzGetNumberOfElements(input)) * qzGetElementSize(input);
  if (bytes != 0) {
    std::memcpy(qzGetData(copy), qzGetData(input), bytes);
    if (complex) std::memcpy(qzGetImagData(copy), qzGetImagData(input), bytes);
  }
  return copy;
}

qzArray* largeResultOf(const qzArray* ends, const qzArray* shape) {
  const auto count = static_cast<qzSize>(qzGetNumberOfElements(shape));
  if (qzGetClassID(shape) != qzDOUBLE_CLASS || count < 2 || count > 8) {
    zubErrMsgIdAndTxt("qzecho:badShape", "%s", "Give 2 to 8 dimensions as doubles.");
  }
  qzSize dims[8];
  const auto* values = static_cast<const double*>(qzGetData(shape));
  for (qzSize i = 0; i < count; ++i) dims[i] = static_cast<qzSize>(values[i]);
  qzArray* result = qzCreateNumericArray(count, dims, qzGetClassID(ends), qzREAL);
  const std::size_t size = qzGetElementSize(ends);
  const std::size_t endBytes = static_cast<std::size_t>(qzGetNumberOfElements(ends)) * size;
  const std::size_t bytes = static_cast<std::size_t>(qzGetNumberOfElements(result)) * size;
  if (endBytes > bytes) zubErrMsgIdAndTxt("qzecho:badShape", "%s", "The ends do not fit.");
  auto* data = static_cast<unsigned char*>(qzGetData(result));
  std::memcpy(data, qzGetData(ends), endBytes);
  std::memcpy(data + bytes - endBytes, qzGetData(ends), endBytes);
  return result;
}

}  // namespace

void zubFunction(int numResults, qzArray* resultSlots[], int numInputs, const qzArray* inputs[]) {
  ++callsSinceLoad;
  if (numInputs < 1) zubErrMsgIdAndTxt("qzecho:noInput", "%s", "Give something to echo.");
  const int request = numInputs > 1 ? static_cast<int>(qzGetScalar(inputs[1])) : copyInput;
  switch (request) {
    case copyInput: resultSlots[0] = copyOf(inputs[0]); return;
    case warnThenCopy:
      zubWarnMsgTxt("first line\nsecond \"line\"");
      zubWarnMsgTxt("tab\there");
      resultSlots[0] = copyOf(inputs[0]);
      return;
    case errorWithId: zubErrMsgIdAndTxt("qzecho:failed", "%s", "Echo failed:\n\"as asked\"");
    case plainError: zubErrMsgTxt("Plain failure.");
    case callCount: resultSlots[0] = scalarResult(callsSinceLoad); return;
    case noResult: return;
    case resultCount: resultSlots[0] = scalarResult(numResults); return;
    case threadCount: {
      const char* threads = std::getenv("QZ_NUM_THREADS");
      resultSlots[0] = scalarResult(threads != nullptr ? std::atof(threads) : -1);
      return;
    }
    case crash: std::abort();
    case handshake: {
      if (numInputs < 4) zubErrMsgIdAndTxt("qzecho:badRequest", "%s", "Handshake needs two fds.");
      const int entered = static_cast<int>(qzGetScalar(inputs[2]));
      pollfd released = {static_cast<int>(qzGetScalar(inputs[3])), POLLIN, 0};
      const bool said = write(entered, "!", 1) == 1;
      resultSlots[0] = scalarResult(said && poll(&released, 1, 10000) == 1 ? 1 : 0);
      return;
    }
    case largeResult:
      if (numInputs < 3) zubErrMsgIdAndTxt("qzecho:badShape", "%s", "Give the dimensions.");
      resultSlots[0] = largeResultOf(inputs[0], inputs[2]);
      return;
    default: zubErrMsgIdAndTxt("qzecho:badRequest", "Unknown request %d.", request);
  }
}
