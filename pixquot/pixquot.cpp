// The entry point of pixquot: C = pixquot(A, B) divides A by B element by
// element. The checks, in the order users meet them, the result, and the hand
// over to the one Divide engine.
#include <algorithm>

#include "host/zub.h"
#include "pixquot/divide.h"
#include "pixquot/messages.h"

namespace {

// Built when the module is loaded. The C++ runtime registers its destructor
// as the exit handler only once the constructor has returned, and runs it when
// the host unloads the module. (The module has no per-thread work, and ELF
// has no equivalent of asking not to be told of thread starts and ends.)
pixquot::Divide engine;

bool hasDimensions(const qzArray* array, qzSize64 numDims, const qzSize64* dims) {
  return array->get_number_of_dimensions() == numDims &&
         std::equal(dims, dims + numDims, array->get_dimensions());
}

}  // namespace

extern "C" void zubFunction(int /*numResults*/, qzArray* resultSlots[], int numInputs,
                            const qzArray* inputs[]) {
  namespace messages = pixquot::messages;
  if (numInputs < 2) messages::raise(messages::tooFewInputs);
  if (numInputs > 2) messages::raise(messages::tooManyInputs);

  const qzArray* dividend = inputs[0];
  const qzArray* divisor = inputs[1];
  const qzSize64 numDims = dividend->get_number_of_dimensions();
  const qzSize64* dims = dividend->get_dimensions();
  const qzClassID classID = dividend->get_class_id();

  // The divisor is read as a buffer of the dividend's elements, so it must be
  // one: same class, same dimensions.
  if (divisor->get_class_id() != classID) messages::raise(messages::classMismatch);
  if (!hasDimensions(divisor, numDims, dims)) messages::raise(messages::sizeMismatch);
  if (dividend->is_complex() || divisor->is_complex()) zubWarnMsgTxt(messages::complexInput);

  // Uninitialised, since the division writes every element. The class is
  // requested before it is examined: compute refuses what it cannot divide.
  const qzClassID resultClass = classID == qzLOGICAL_CLASS ? qzDOUBLE_CLASS : classID;
  qzArray* result = qzCreateUninitNumericArray(numDims, dims, resultClass, qzREAL);
  const qzSize64 numElements = qzGetNumberOfElements(result);

  if (!engine.ready()) messages::raise(messages::notLoaded);
  engine.setNumElements(numElements);
  engine.setClassID(classID);
  engine.compute(dividend->get_data(), divisor->get_data(), result->get_data());

  resultSlots[0] = result;
}
