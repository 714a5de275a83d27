// lutquot and lutprod: a uint16 image divided or multiplied by one factor, or
// by one factor per channel, through cached tables. The build defines which
// of the two operations this module carries.
#include <cstdint>

#include "host/zub.h"
#include "lut/frame.h"
#include "lutscale/messages.h"
#include "lutscale/scalefill.h"
#include "lutscale/scaleformula.h"

namespace {

#if defined(LUTSCALE_DIVIDE) == defined(LUTSCALE_MULTIPLY)
#error "build lutscale.cpp with exactly one of LUTSCALE_DIVIDE and LUTSCALE_MULTIPLY"
#elif defined(LUTSCALE_DIVIDE)
constexpr lutscale::Operation operation = lutscale::Operation::divide;
#else
constexpr lutscale::Operation operation = lutscale::Operation::multiply;
#endif

struct ScaleModule {
  static constexpr int numInputs = 2;
  static constexpr int numParams = 1;

  using Rebuild = double;
  static double prepare(const double* p) { return p[0]; }
  static std::uint16_t tableEntry(std::int32_t v, double factor) {
    return lutscale::scaleEntry<operation>(v, factor);
  }
  static void fill(std::uint16_t* entries, double factor) {
    lutscale::fillTable<operation>(entries, factor);
  }

  // The factor of a two-dimensional call must be one real double row; its
  // length is not looked at, and its first element is the factor.
  static void readScalars(const qzArray* const inputs[], lut::Scalars<1>& p) {
    const qzArray* factor = inputs[1];
    if (!qzIsDouble(factor) || qzIsComplex(factor) || qzGetM(factor) != 1) {
      zubErrMsgTxt(lutscale::messages::row);
    }
    p[0] = qzGetScalar(factor);
  }

  static void readTriples(const qzArray* const inputs[], lut::Triples<1>& t) {
    lut::readTriple(inputs[1], lutscale::messages::triple, 2, t[0]);
  }
};

}  // namespace

void zubFunction(int /*numResults*/, qzArray* resultSlots[], int numInputs,
                 const qzArray* inputs[]) {
  lut::runFrame<ScaleModule>(resultSlots, numInputs, inputs);
}
