// The result summary. Floating values are printed in their shortest form
// that reads back to the same value, so a summary shows the bits exactly.
#include "summary.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <type_traits>

namespace qzrun {
namespace {

template <typename T>
std::string numberText(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(value)) return "nan";  // whatever its sign and payload
  }
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

// One element; int8 and uint8 would otherwise print as characters.
template <typename T>
std::string elementText(T value) {
  if constexpr (sizeof(T) == 1) {
    return numberText(static_cast<int>(value));
  } else {
    return numberText(value);
  }
}

template <typename T>
std::string complexText(T real, T imag) {
  std::string text = elementText(real);
  if constexpr (std::is_floating_point_v<T>) {
    text += std::signbit(imag) && !std::isnan(imag) ? "-" : "+";
    text += numberText(std::fabs(imag));
  } else {
    const std::string part = elementText(imag);
    text += part.front() == '-' ? part : "+" + part;
  }
  return text + "i";
}

template <typename T>
void appendElements(const qzArray* array, std::size_t shown, std::string& text) {
  const T* real = qz::dataOf<T>(array);
  const T* imag = qz::imagOf<T>(array);
  for (std::size_t i = 0; i < shown; ++i) {
    text += ' ';
    text += imag != nullptr ? complexText(real[i], imag[i]) : elementText(real[i]);
  }
}

}  // namespace

std::string dimsText(const qzArray* array) {
  std::string text;
  for (qzSize64 d : qz::dimsOf(array)) {
    if (!text.empty()) text += 'x';
    text += std::to_string(d);
  }
  return text;
}

std::string summarize(const qzArray* array) {
  const qzClassID classID = qzGetClassID(array);
  std::string text = qz::className(classID);
  if (qzIsComplex(array)) text += " complex";
  text += ' ';
  text += dimsText(array);
  const qzSize64 count = qzGetNumberOfElements_w64(array);
  if (count == 0) return text;

  text += ':';
  const std::size_t shown =
      count < summaryElements ? static_cast<std::size_t>(count) : summaryElements;
  switch (classID) {
    case qzLOGICAL_CLASS:
    case qzUINT8_CLASS: appendElements<std::uint8_t>(array, shown, text); break;
    case qzINT8_CLASS: appendElements<std::int8_t>(array, shown, text); break;
    case qzCHAR_CLASS:
    case qzUINT16_CLASS: appendElements<std::uint16_t>(array, shown, text); break;
    case qzINT16_CLASS: appendElements<std::int16_t>(array, shown, text); break;
    case qzUINT32_CLASS: appendElements<std::uint32_t>(array, shown, text); break;
    case qzINT32_CLASS: appendElements<std::int32_t>(array, shown, text); break;
    case qzUINT64_CLASS: appendElements<std::uint64_t>(array, shown, text); break;
    case qzINT64_CLASS: appendElements<std::int64_t>(array, shown, text); break;
    case qzSINGLE_CLASS: appendElements<float>(array, shown, text); break;
    case qzDOUBLE_CLASS: appendElements<double>(array, shown, text); break;
    default: return text + " (elements of this class are not shown)";
  }
  if (count > shown) text += " ...";
  return text;
}

}  // namespace qzrun
