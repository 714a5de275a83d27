// plusone: a double array with 1 added to every element; a module that
// sees only the installed host/ headers.
#include "host/zub.h"

void zubFunction(int /*numResults*/, qzArray* resultSlots[], int numInputs,
                 const qzArray* inputs[]) {
  if (numInputs != 1 || !qzIsDouble(inputs[0])) zubErrMsgTxt("plusone takes one double array.");
  const qzArray* input = inputs[0];
  qzArray* result = qzCreateNumericArray(qzGetNumberOfDimensions(input), qzGetDimensions(input),
                                         qzDOUBLE_CLASS, qzREAL);
  const double* in = static_cast<const double*>(qzGetData(input));
  double* out = static_cast<double*>(qzGetData(result));
  for (qzSize i = 0; i < qzGetNumberOfElements(input); ++i) out[i] = in[i] + 1;
  resultSlots[0] = result;
}
