// lutcurve: a uint16 image mapped through an intensity curve, one for the
// whole image or one per channel, through cached tables.
#include <cstdint>

#include "host/zub.h"
#include "lut/frame.h"
#include "lutcurve/curveformula.h"

namespace {

// Input arguments 2 to 6: inputLow, inputHigh, outputLow, outputHigh, gamma.
constexpr const char* scalarMessages[5] = {
    "Input Arg 2 must be a scalar.", "Input Arg 3 must be a scalar.",
    "Input Arg 4 must be a scalar.", "Input Arg 5 must be a scalar.",
    "Input Arg 6 must be a scalar.",
};
constexpr const char* tripleMessages[5] = {
    "Input Arg 2 must be a 1 x 3 array.", "Input Arg 3 must be a 1 x 3 array.",
    "Input Arg 4 must be a 1 x 3 array.", "Input Arg 5 must be a 1 x 3 array.",
    "Input Arg 6 must be a 1 x 3 array.",
};

struct CurveModule {
  static constexpr int numInputs = 6;
  static constexpr int numParams = 5;

  using Rebuild = lutcurve::Curve;
  static Rebuild prepare(const double* p) { return lutcurve::prepareCurve(p); }
  static std::uint16_t tableEntry(std::int32_t v, const Rebuild& curve) {
    return lutcurve::curveEntry(v, curve);
  }

  // Each argument is judged and read before the next; a two-dimensional call
  // takes the first element of any real double array.
  static void readScalars(const qzArray* const inputs[], lut::Scalars<5>& p) {
    for (int j = 0; j < numParams; ++j) {
      const qzArray* argument = inputs[j + 1];
      if (!qzIsDouble(argument)) zubErrMsgTxt(scalarMessages[j]);
      if (qzIsComplex(argument)) zubErrMsgTxt(scalarMessages[j]);
      p[j] = qzGetScalar(argument);
    }
  }

  static void readTriples(const qzArray* const inputs[], lut::Triples<5>& t) {
    for (int j = 0; j < numParams; ++j) lut::readTriple(inputs[j + 1], tripleMessages[j], t[j]);
  }
};

}  // namespace

void zubFunction(int /*numResults*/, qzArray* resultSlots[], int numInputs,
                 const qzArray* inputs[]) {
  lut::runFrame<CurveModule>(resultSlots, numInputs, inputs);
}
