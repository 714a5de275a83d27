// A table filled in explicit vectors (Highway), included once per processor
// target by a module's fill source: the indices as doubles, the module's
// formula on whole vectors of them, and the limit to an entry (toEntry in
// lookuptable.h) in the same steps, lane by lane.

// Per-target include guard: the header is compiled once for each target.
#if defined(LUT_FILL_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef LUT_FILL_INL_H_
#undef LUT_FILL_INL_H_
#else
#define LUT_FILL_INL_H_
#endif

#include <cstddef>
#include <cstdint>

#include "hwy/highway.h"
#include "lut/lookuptable.h"

HWY_BEFORE_NAMESPACE();
namespace lut {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// toEntry on every lane: the select keeps x where 0 < x and gives +0 for
// NaN, as "x > 0 ? x : 0" does (a maximum instruction's NaN rule differs
// between targets, the select's does not); the minimum then sees no NaN.
// The limited value lies within 0..65535, where the truncating conversions
// to int32 and on to uint16 are exact.
template <class DD>
HWY_INLINE hn::Vec<hn::Rebind<std::uint16_t, DD>> entriesOf(DD dd, hn::Vec<DD> x) {
  const hn::Rebind<std::int32_t, DD> di;
  const hn::Rebind<std::uint16_t, DD> du;
  const auto floored = hn::IfThenElseZero(hn::Lt(hn::Zero(dd), x), x);
  const auto limited = hn::Min(floored, hn::Set(dd, 65535.0));
  return hn::DemoteTo(du, hn::DemoteTo(di, limited));
}

// Fills all entries: formula(d, index) gives, for a vector of indices (as
// doubles, exact), the value toEntry limits, by the same IEEE operations as
// the module's scalar formula. Whole vectors of any lane count, then the
// rest one lane at a time through the same steps (none is left on x86,
// whose lane counts divide the table).
template <class Formula>
HWY_INLINE void fillInVectors(std::uint16_t* HWY_RESTRICT entries, const Formula& formula) {
  const hn::ScalableTag<double> dd;
  const hn::Rebind<std::uint16_t, decltype(dd)> du;
  constexpr std::size_t count = tableSize;
  const std::size_t lanes = hn::Lanes(dd);
  const std::size_t whole = count / lanes * lanes;
  const auto step = hn::Set(dd, static_cast<double>(lanes));
  auto index = hn::Iota(dd, 0.0);
  for (std::size_t v = 0; v < whole; v += lanes) {
    hn::StoreU(entriesOf(dd, formula(dd, index)), du, entries + v);
    index = hn::Add(index, step);
  }
  const hn::CappedTag<double, 1> d1;
  const hn::Rebind<std::uint16_t, decltype(d1)> du1;
  for (std::size_t v = whole; v < count; ++v) {
    const auto one = hn::Set(d1, static_cast<double>(v));
    hn::StoreU(entriesOf(d1, formula(d1, one)), du1, entries + v);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace lut
HWY_AFTER_NAMESPACE();

#endif  // LUT_FILL_INL_H_
