// lutcurve: a uint16 image mapped through an intensity curve, one for the
// whole image or one per channel, through cached tables.
#include <cstdint>

#include "host/zub.h"
#include "lut/frame.h"
#include "lut/messages.h"
#include "lutcurve/curveformula.h"
#include "lutcurve/messages.h"

namespace {

struct CurveModule {
  static constexpr int numInputs = 6;
  static constexpr int numParams = 5;

  using Rebuild = lutcurve::Curve;
  static Rebuild prepare(const double* p) { return lutcurve::prepareCurve(p); }
  static std::uint16_t tableEntry(std::int32_t v, const Rebuild& curve) {
    return lutcurve::curveEntry(v, curve);
  }
  // The plain loop: a rebuild is the C library's pow, 65,536 calls, about
  // 1.1 ms; the rest of the formula is under a tenth of that, and a copy of
  // the loop compiled for AVX2 ran within 1 % of the baseline's.
  static void fill(std::uint16_t* entries, const Rebuild& curve) {
    lut::fillInIndexOrder<CurveModule>(entries, curve);
  }

  // Each argument (inputs 2 to 6) is judged and read before the next; a
  // two-dimensional call takes the first element of any real double array.
  static void readScalars(const qzArray* const inputs[], lut::Scalars<5>& p) {
    for (int j = 0; j < numParams; ++j) {
      const qzArray* argument = inputs[j + 1];
      if (!qzIsDouble(argument) || qzIsComplex(argument)) {
        zubErrMsgTxt(lut::messages::numbered(lutcurve::messages::scalar, j + 2).text);
      }
      p[j] = qzGetScalar(argument);
    }
  }

  static void readTriples(const qzArray* const inputs[], lut::Triples<5>& t) {
    for (int j = 0; j < numParams; ++j) {
      lut::readTriple(inputs[j + 1], lutcurve::messages::triple, j + 2, t[j]);
    }
  }
};

}  // namespace

void zubFunction(int /*numResults*/, qzArray* resultSlots[], int numInputs,
                 const qzArray* inputs[]) {
  lut::runFrame<CurveModule>(resultSlots, numInputs, inputs);
}
