// A test module that hands its one input, a status code, to
// QxSprax::spraxCheckStatus inside a real module call, and returns 1 when
// that returns, so a test sees the host error or warning it raises.
#include "host/qxsprax.h"
#include "host/zub.h"

void zubFunction(int /*numResults*/, qzArray* resultSlots[], int numInputs,
                 const qzArray* inputs[]) {
  if (numInputs != 1) zubErrMsgIdAndTxt("spraxstatus:inputs", "%s", "One input: the status.");
  const QxSprax wrapper(0);
  wrapper.spraxCheckStatus(static_cast<IppStatus>(qzGetScalar(inputs[0])));
  const qzSize dims[2] = {1, 1};
  qzArray* result = qzCreateNumericArray(2, dims, qzDOUBLE_CLASS, qzREAL);
  *static_cast<double*>(qzGetData(result)) = 1.0;
  resultSlots[0] = result;
}
