// The result summary. Floating values are printed in their shortest form
// that reads back to the same value, so a summary shows the bits exactly.
#include "summary.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <type_traits>
#include <vector>

#include "elementtype.h"

namespace qzrun {
namespace {

template <typename T>
std::string numberText(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(value)) return "nan";  // whatever its sign and payload
  }
  char buffer[64];
  // Without a format or precision, to_chars gives the shortest text that reads back to the same T,
  // so a single 0.1 prints as 0.1 and not as the digits of its double.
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
    // The sign comes from the sign bit, not a comparison with zero, so an imaginary part of -0.0
    // keeps its minus: 1-0i. A NaN takes a plus whatever its sign bit: 1+nani.
    text += std::signbit(imag) && !std::isnan(imag) ? "-" : "+";
    text += numberText(std::fabs(imag));
  } else {
    const std::string part = elementText(imag);
    // An integer part brings its own minus, so 3 and -4 give 3-4i. Nothing is negated, so the
    // lowest value of a signed type cannot overflow.
    text += part.front() == '-' ? part : "+" + part;
  }
  return text + "i";
}

template <typename T>
std::string textAt(const qzArray* array, std::size_t i) {
  const T* imag = qz::imagOf<T>(array);
  const T real = qz::dataOf<T>(array)[i];
  return imag != nullptr ? complexText(real, imag[i]) : elementText(real);
}

// "min 1, max 9" over the real values, NaN left out and noted.
template <typename T>
std::string rangeText(const qzArray* array, std::size_t count) {
  const T* data = qz::dataOf<T>(array);
  bool any = false;
  bool nanSeen = false;
  T low{};
  T high{};
  for (std::size_t i = 0; i < count; ++i) {
    const T value = data[i];
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(value)) {
        nanSeen = true;
        continue;
      }
    }
    // Until any is set, low and high hold only their zero start, which must not count: 5 and 7
    // give min 5, not min 0.
    low = any ? std::min(low, value) : value;
    high = any ? std::max(high, value) : value;
    any = true;
  }
  // summarize returns early for an empty array, so finding no value here means that all were NaN.
  if (!any) return "every element nan";
  return "min " + elementText(low) + ", max " + elementText(high) + (nanSeen ? ", and nan" : "");
}

// The rows of a column-major matrix, each column right-aligned.
template <typename T>
std::string matrixText(const qzArray* array, std::size_t rows, std::size_t columns) {
  // The texts are gathered first, because a column's width is known only after its last row. Cells
  // are indexed like the data: with 2 rows, row 0 of column 2 is element 4.
  std::vector<std::string> cells(rows * columns);
  std::vector<std::size_t> widths(columns, 0);
  for (std::size_t c = 0; c < columns; ++c) {
    for (std::size_t r = 0; r < rows; ++r) {
      cells[r + rows * c] = textAt<T>(array, r + rows * c);
      widths[c] = std::max(widths[c], cells[r + rows * c].size());
    }
  }
  std::string text;
  for (std::size_t r = 0; r < rows; ++r) {
    text += "\n";
    for (std::size_t c = 0; c < columns; ++c) {
      const std::string& cell = cells[r + rows * c];
      // No cell is longer than its column's width, so the unsigned subtraction cannot wrap. In a
      // column of width 3, a one-character cell gets four spaces before it.
      text += std::string(2 + widths[c] - cell.size(), ' ') + cell;
    }
  }
  return text;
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

bool shownInFull(const qzArray* array) {
  const std::vector<qzSize64> dims = qz::dimsOf(array);
  // The visitor does nothing; only the returned flag matters, which tells whether the class has an
  // element type to show.
  const bool shown = visitElementType(qzGetClassID(array), [](auto) {});
  return shown && dims.size() == 2 && dims[0] <= fullRows && dims[1] <= fullColumns;
}

std::string summarize(const qzArray* array) {
  const qzClassID classID = qzGetClassID(array);
  std::string text = qz::className(classID);
  if (qzIsComplex(array)) text += " complex";
  text += ' ';
  text += dimsText(array);
  const qzSize64 count = qzGetNumberOfElements_w64(array);
  // This must come before the range is worked out, since rangeText would call an empty array all
  // nan.
  if (count == 0) return text;

  text += ':';
  const std::vector<qzSize64> dims = qz::dimsOf(array);
  const bool full = shownInFull(array);
  const bool shown = visitElementType(classID, [&](auto tag) {
    using T = decltype(tag);
    // A single row skips this branch and is listed on the header's own line by the loop below.
    if (full && dims[0] > 1) {
      text += matrixText<T>(array, dims[0], dims[1]);
      return;
    }
    // A 12x1 column is too tall to be full, so it lists 10 elements and an ellipsis. A 2x2x2 array
    // is not full either, but its 8 elements are all listed, after the range and without an
    // ellipsis.
    const std::size_t listed =
        full || count < summaryElements ? static_cast<std::size_t>(count) : summaryElements;
    if (!full) {
      // The range of a complex array is that of its real parts.
      text += std::string(qzIsComplex(array) ? " real part " : " ") +
              rangeText<T>(array, static_cast<std::size_t>(count)) + "; first";
    }
    for (std::size_t i = 0; i < listed; ++i) text += ' ' + textAt<T>(array, i);
    if (count > listed) text += " ...";
  });
  if (!shown) return text + " (elements of this class are not shown)";
  return text;
}

}  // namespace qzrun
