// A test module that exercises the host services on request. Input 1 is an
// operation code; what the others mean depends on it. Built once for each
// size width, so the same requests show both widths at work.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/zub.h"

namespace {

enum Operation {
  opCopy = 0,              // a copy of input 2, created uninitialised
  opFormattedError = 1,    // error with an identifier and a format with arguments
  opTextError = 2,         // error whose text looks like a format
  opWarnTwice = 3,         // two warnings, then a 1 x 1 result
  opAbandonArrays = 4,     // creates arrays it never returns, returns a third
  opErrorAfterResult = 5,  // stores a result, then raises an error
  opCount = 6,             // element count of input 2, as the module's width sees it
  opDims = 7,              // dimensions of input 2, as a row of doubles
  opReturnInput = 8,       // puts input 2 itself in the result slot
  opNumResults = 9,        // the count of results requested
  opCallCounter = 10,      // calls since load
  opCreate = 12,           // zero-filled array: class input 2, dimensions input 3
  opRowsColumns = 13,      // [M N] of input 2
};

int callsSinceLoad = 0;

// Writes a line to the file named by QZ_PROBE_EXIT_FILE when the module is
// unloaded, so a test can see that unloading runs exit handlers.
struct ExitReport {
  ~ExitReport() {
    if (const char* path = std::getenv("QZ_PROBE_EXIT_FILE")) {
      if (std::FILE* file = std::fopen(path, "w")) {
        std::fprintf(file, "unloaded after %d calls\n", callsSinceLoad);
        std::fclose(file);
      }
    }
  }
} exitReport;

qzArray* scalarResult(double value) {
  const qzSize dims[2] = {1, 1};
  qzArray* result = qzCreateNumericArray(2, dims, qzDOUBLE_CLASS, qzREAL);
  *static_cast<double*>(qzGetData(result)) = value;
  return result;
}

qzArray* rowResult(const double* values, qzSize count) {
  const qzSize dims[2] = {1, count};
  qzArray* result = qzCreateNumericArray(2, dims, qzDOUBLE_CLASS, qzREAL);
  std::memcpy(qzGetData(result), values, static_cast<std::size_t>(count) * sizeof(double));
  return result;
}

}  // namespace

void zubFunction(int numResults, qzArray* resultSlots[], int numInputs, const qzArray* inputs[]) {
  ++callsSinceLoad;
  if (numInputs < 1) zubErrMsgIdAndTxt("probe:noOperation", "%s", "An operation code is needed.");
  const int op = static_cast<int>(qzGetScalar(inputs[0]));
  const qzArray* arg = numInputs > 1 ? inputs[1] : nullptr;
  switch (op) {
    case opCopy: {
      qzArray* copy = qzCreateUninitNumericArray(qzGetNumberOfDimensions(arg), qzGetDimensions(arg),
                                                 qzGetClassID(arg), qzREAL);
      std::memcpy(qzGetData(copy), qzGetData(arg),
                  static_cast<std::size_t>(qzGetNumberOfElements(arg)) * qzGetElementSize(arg));
      resultSlots[0] = copy;
      return;
    }
    case opFormattedError: zubErrMsgIdAndTxt("probe:formatted", "value %d of %s", 7, "seven");
    case opTextError: zubErrMsgTxt("100%s done %n");
    case opWarnTwice:
      zubWarnMsgTxt("first %s warning");
      zubWarnMsgTxt("second warning");
      resultSlots[0] = scalarResult(3);
      return;
    case opAbandonArrays: {
      const qzSize dims[2] = {100, 100};
      qzCreateNumericArray(2, dims, qzDOUBLE_CLASS, qzCOMPLEX);
      qzCreateUninitNumericArray(2, dims, qzUINT8_CLASS, qzREAL);
      resultSlots[0] = scalarResult(4);
      if (numResults > 1) resultSlots[1] = scalarResult(5);
      return;
    }
    case opErrorAfterResult:
      resultSlots[0] = scalarResult(5);
      zubErrMsgIdAndTxt("probe:late", "%s", "Failed after storing a result.");
    case opCount:
      resultSlots[0] = scalarResult(static_cast<double>(qzGetNumberOfElements(arg)));
      return;
    case opDims: {
      const qzSize ndim = qzGetNumberOfDimensions(arg);
      const qzSize* dims = qzGetDimensions(arg);
      double values[16] = {};
      for (qzSize i = 0; i < ndim && i < 16; ++i) values[i] = static_cast<double>(dims[i]);
      resultSlots[0] = rowResult(values, ndim < 16 ? ndim : 16);
      return;
    }
    case opReturnInput: resultSlots[0] = const_cast<qzArray*>(arg); return;
    case opNumResults: resultSlots[0] = scalarResult(numResults); return;
    case opCallCounter: resultSlots[0] = scalarResult(callsSinceLoad); return;
    case opCreate: {
      const auto classID = static_cast<qzClassID>(qzGetScalar(arg));
      const qzArray* shape = inputs[2];
      const qzSize ndim = qzGetNumberOfElements(shape);
      qzSize dims[16] = {};
      for (qzSize i = 0; i < ndim && i < 16; ++i) {
        dims[i] = static_cast<qzSize>(static_cast<const double*>(qzGetData(shape))[i]);
      }
      resultSlots[0] = qzCreateNumericArray(ndim, dims, classID, qzREAL);
      return;
    }
    case opRowsColumns: {
      const double values[2] = {static_cast<double>(qzGetM(arg)), static_cast<double>(qzGetN(arg))};
      resultSlots[0] = rowResult(values, 2);
      return;
    }
    default: zubErrMsgIdAndTxt("probe:badOperation", "Unknown operation %d.", op);
  }
}
