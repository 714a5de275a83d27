// The literal parser on any text. Oracles: a clean refusal or an array; an
// array printed back as a literal of its class parses to the same array; a
// value out of range is reported for the class that was asked for.
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "literal.h"
#include "support.h"
#include "usage_error.h"

namespace {

// The element at index i written so that it parses back exactly.
std::string elementText(const qzArray* array, std::size_t i) {
  char text[64];
  switch (qzGetClassID(array)) {
    case qzDOUBLE_CLASS: {
      const double value = qz::dataOf<double>(array)[i];
      if (std::isnan(value)) return "nan";
      std::snprintf(text, sizeof text, "%.17g", value);
      break;
    }
    case qzSINGLE_CLASS: {
      const float value = qz::dataOf<float>(array)[i];
      if (std::isnan(value)) return "nan";
      std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
      break;
    }
    case qzLOGICAL_CLASS:
    case qzUINT8_CLASS: return std::to_string(qz::dataOf<std::uint8_t>(array)[i]);
    case qzINT8_CLASS: return std::to_string(qz::dataOf<std::int8_t>(array)[i]);
    case qzCHAR_CLASS:
    case qzUINT16_CLASS: return std::to_string(qz::dataOf<std::uint16_t>(array)[i]);
    case qzINT16_CLASS: return std::to_string(qz::dataOf<std::int16_t>(array)[i]);
    case qzINT32_CLASS: return std::to_string(qz::dataOf<std::int32_t>(array)[i]);
    case qzUINT32_CLASS: return std::to_string(qz::dataOf<std::uint32_t>(array)[i]);
    case qzINT64_CLASS: return std::to_string(qz::dataOf<std::int64_t>(array)[i]);
    case qzUINT64_CLASS: return std::to_string(qz::dataOf<std::uint64_t>(array)[i]);
    default: fuzz::fail("a literal gave an array of a class literals do not make");
  }
  return text;
}

// CLASS:[a b; c d], rows in order, from the column-major data.
std::string literalOf(const qzArray* array) {
  const std::vector<qzSize64> dims = qz::dimsOf(array);
  if (dims.size() != 2) fuzz::fail("a literal gave an array of more than two dimensions");
  std::string text = std::string(qz::className(qzGetClassID(array))) + ":[";
  for (qzSize64 r = 0; r < dims[0]; ++r) {
    if (r > 0) text += ';';
    for (qzSize64 c = 0; c < dims[1]; ++c) {
      text += ' ';
      text += elementText(array, r + dims[0] * c);
    }
  }
  return text + "]";
}

// Element-wise equality with every NaN equal to every NaN, since a literal
// cannot spell a NaN's payload; anything else must match bit for bit.
bool sameValues(const qzArray* a, const qzArray* b) {
  if (qzGetClassID(a) == qzDOUBLE_CLASS || qzGetClassID(a) == qzSINGLE_CLASS) {
    if (qz::dimsOf(a) != qz::dimsOf(b) || qzGetClassID(a) != qzGetClassID(b)) return false;
    const bool isDouble = qzGetClassID(a) == qzDOUBLE_CLASS;
    for (qzSize64 i = 0; i < qzGetNumberOfElements_w64(a); ++i) {
      const double x = isDouble ? qz::dataOf<double>(a)[i] : qz::dataOf<float>(a)[i];
      const double y = isDouble ? qz::dataOf<double>(b)[i] : qz::dataOf<float>(b)[i];
      if (std::isnan(x) && std::isnan(y)) continue;
      if (std::isnan(x) || std::isnan(y) || x != y || std::signbit(x) != std::signbit(y)) {
        return false;
      }
    }
    return true;
  }
  return fuzz::sameArray(a, b);
}

// The class a literal asks for: its prefix, or double without one.
std::string classAskedFor(std::string_view text) {
  const std::size_t colon = text.find(':');
  return colon == std::string_view::npos ? "double" : std::string(text.substr(0, colon));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::AllocationBound bound((std::size_t{4} << 20) + 64 * size);
  qz::ArrayPtr array;
  try {
    array = qzrun::parseLiteral(text);
  } catch (const qzrun::UsageError& error) {
    // Judged only where the message cannot be quoting the text itself.
    const std::string phrase = " is out of range for ";
    const bool quotesPhrase =
        text.find('\'') != std::string_view::npos || text.find("range") != std::string_view::npos;
    const std::string message = error.what();
    const std::size_t at = message.rfind(phrase);
    if (!quotesPhrase && at != std::string::npos) {
      const std::string asked = classAskedFor(text);
      const std::string named = message.substr(at + phrase.size());
      const bool namesAsked = named.compare(0, asked.size(), asked) == 0 &&
                              (named.size() == asked.size() ||
                               !std::isalnum(static_cast<unsigned char>(named[asked.size()])));
      if (!namesAsked) {
        fuzz::fail("a value out of range is reported for another class than the one asked for: " +
                   message);
      }
    }
    return 0;
  }
  const std::string again = literalOf(array.get());
  qz::ArrayPtr reparsed;
  try {
    reparsed = qzrun::parseLiteral(again);
  } catch (const qzrun::UsageError& error) {
    fuzz::fail("the literal " + again + " of an array a literal gave is refused: " + error.what());
  }
  if (!sameValues(array.get(), reparsed.get())) {
    fuzz::fail("the literal " + again + " does not give back the array it was printed from");
  }
  return 0;
}
