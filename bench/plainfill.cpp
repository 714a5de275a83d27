// The peers of the table fills: the plain loop of lutquot's and lutprod's
// formula as the modules compiled it before their fills were written in
// vectors, for the baseline and, as GCC vectorises it alone, for AVX2. A
// library of its own, so it gets the modules' flags (-O2, exact floating
// point) rather than the benchmark's -O3.
#include "plainfill.h"

#include "lut/lookuptable.h"
#include "lutscale/scaleformula.h"

namespace qzbench {
namespace {

template <lutscale::Operation operation>
struct Scale {
  using Rebuild = double;
  static std::uint16_t tableEntry(std::int32_t v, double factor) {
    return lutscale::scaleEntry<operation>(v, factor);
  }
};

}  // namespace

template <lutscale::Operation operation>
void plainFill(std::uint16_t* entries, double factor) {
  lut::fillInIndexOrder<Scale<operation>>(entries, factor);
}

#if defined(__x86_64__) || defined(__i386__)
template <lutscale::Operation operation>
[[gnu::target("avx2")]] void plainFillAvx2(std::uint16_t* entries, double factor) {
  lut::fillInIndexOrder<Scale<operation>>(entries, factor);
}
template void plainFillAvx2<lutscale::Operation::divide>(std::uint16_t*, double);
template void plainFillAvx2<lutscale::Operation::multiply>(std::uint16_t*, double);
#endif

template void plainFill<lutscale::Operation::divide>(std::uint16_t*, double);
template void plainFill<lutscale::Operation::multiply>(std::uint16_t*, double);

}  // namespace qzbench
