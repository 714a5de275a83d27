// Class conversion. One element rule per pair of kinds (floating to
// integer, integer to integer, to floating, to logical) and one loop around
// it, instantiated for every pair of classes through one class list.
#include "convert.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "elementtype.h"
#include "usage_error.h"

namespace qzrun {
namespace {

// Floating to integer: half away from zero, then saturated; NaN to 0.
// Written as selects around one truncating conversion, so the loop has
// neither branches nor calls. For classes of up to 32 bits the value is
// first clamped to just beyond the class's range, where the conversion to
// a 64-bit integer is exact; 64-bit classes round through std::round.
template <typename To, typename From>
To fromFloating(From value) {
  constexpr From low = static_cast<From>(std::numeric_limits<To>::min());
  // max + 1 is a power of two, exact in every floating type.
  constexpr From above = static_cast<From>(std::numeric_limits<To>::max() / 2 + 1) * From(2);
  if constexpr (std::numeric_limits<To>::digits <= 32) {
    const From clamped = value > low - 1 ? (value < above ? value : above) : low - 1;  // NaN too
    const From whole = static_cast<From>(static_cast<std::int64_t>(clamped));
    const From fraction = clamped - whole;  // exact
    const From rounded = whole + From(fraction >= From(0.5)) - From(fraction <= From(-0.5));
    const bool high = rounded >= above;
    // The class's maximum may have no exact floating value: it is put
    // back after the conversion, which sees only values in range.
    const From safe = rounded < low || high ? low : rounded;
    const To saturated = high ? std::numeric_limits<To>::max() : static_cast<To>(safe);
    return std::isnan(value) ? To{0} : saturated;
  } else {
    const From rounded = std::round(value);
    const bool high = rounded >= above;
    // NaN and values beyond either end become low before the cast, which
    // must see a value in range; the selects then put the right ends back.
    const From safe = rounded > low && !high ? rounded : low;
    const To converted = static_cast<To>(safe);
    const To saturated = high ? std::numeric_limits<To>::max() : converted;
    return std::isnan(value) ? To{0} : saturated;
  }
}

// Integer to integer: saturated to the target's range.
template <typename To, typename From>
To fromInteger(From value) {
  if constexpr (std::is_signed_v<From>) {
    if (value < 0) {
      if constexpr (!std::is_signed_v<To>) {
        return 0;
      } else {
        const std::int64_t wide = value;
        if (wide < std::numeric_limits<To>::min()) return std::numeric_limits<To>::min();
        return static_cast<To>(value);
      }
    }
  }
  const auto wide = static_cast<std::uint64_t>(value);
  if (wide > static_cast<std::uint64_t>(std::numeric_limits<To>::max())) {
    return std::numeric_limits<To>::max();
  }
  return static_cast<To>(value);
}

template <typename To, typename From>
To convertElement(From value) {
  if constexpr (std::is_floating_point_v<To>) {
    return static_cast<To>(value);
  } else if constexpr (std::is_floating_point_v<From>) {
    return fromFloating<To>(value);
  } else {
    return fromInteger<To>(value);
  }
}

template <typename To, typename From>
void convertPart(const void* source, void* target, std::size_t count) {
  const auto* in = static_cast<const From*>(source);
  auto* out = static_cast<To*>(target);
  for (std::size_t i = 0; i < count; ++i) out[i] = convertElement<To, From>(in[i]);
}

// To logical: nonzero is 1. NaN has no truth value and is counted, so the
// caller can refuse it.
template <typename From>
std::size_t toLogical(const void* source, void* target, std::size_t count) {
  const auto* in = static_cast<const From*>(source);
  auto* out = static_cast<std::uint8_t*>(target);
  std::size_t nans = 0;
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = in[i] != 0;
    if constexpr (std::is_floating_point_v<From>) nans += std::isnan(in[i]) ? 1 : 0;
  }
  return nans;
}

}  // namespace

qz::ArrayPtr convertArray(const qzArray* array, qzClassID target) {
  const qzClassID source = qzGetClassID(array);
  const bool complex = qzIsComplex(array);
  const auto refuse = [&]() {
    usageError(std::string("cannot convert ") + (complex ? "complex " : "") +
               qz::className(source) + " to " + qz::className(target));
  };
  // Char holds text, not numbers to convert to.
  if (target == qzCHAR_CLASS || (complex && target == qzLOGICAL_CLASS)) refuse();
  qz::ArrayPtr result = qz::makeArray(target, qz::dimsOf(array), complex ? qzCOMPLEX : qzREAL);
  const auto count = static_cast<std::size_t>(qzGetNumberOfElements_w64(array));
  std::size_t nans = 0;
  const bool known = visitElementType(source, [&](auto from) {
    using From = decltype(from);
    if (target == qzLOGICAL_CLASS) {
      nans = toLogical<From>(qzGetData(array), qzGetData(result.get()), count);
      return;
    }
    visitElementType(target, [&](auto to) {
      using To = decltype(to);
      convertPart<To, From>(qzGetData(array), qzGetData(result.get()), count);
      if (complex) convertPart<To, From>(qzGetImagData(array), qzGetImagData(result.get()), count);
    });
  });
  if (!known) refuse();
  if (nans != 0) usageError("NaN cannot be converted to logical");
  return result;
}

}  // namespace qzrun
