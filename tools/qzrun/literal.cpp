// Literal input arguments. A literal is parsed in two steps: its text is cut
// into a grid of element tokens, then every token is converted straight to
// the element type of the class, so no value passes through a wider type
// that could round it differently (single:0.1 is the float nearest 0.1).
#include "literal.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "elementtype.h"
#include "file_formats.h"
#include "usage_error.h"

namespace qzrun {
namespace {

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A literal may be megabytes long: messages quote a stretch of it.
std::string quoted(std::string_view text) { return quotedPart(text); }

// The literal whole, cut to the stretch around part (a view into it), where
// the fault is.
std::string quotedAt(std::string_view whole, std::string_view part) {
  const auto at = static_cast<std::size_t>(part.data() - whole.data());
  return quotedPart(whole, at <= whole.size() ? at : 0);
}

// The element tokens of a literal, row by row.
struct Grid {
  std::vector<std::vector<std::string_view>> rows;
  bool bracketed = false;
};

// "[a b, c; d e f]": elements apart by blanks or one comma, rows apart by ';'.
Grid splitMatrix(std::string_view body, std::string_view whole) {
  Grid grid;
  grid.bracketed = true;
  if (body.find(']') == std::string_view::npos) {
    usageError("literal " + quoted(whole) + " is missing its closing ']'");
  }
  if (body.size() < 2 || body.back() != ']') {
    usageError("literal " + quoted(whole) + " has text after its closing ']'");
  }
  const std::string_view inner = body.substr(1, body.size() - 2);
  if (const std::size_t bracket = inner.find_first_of("[]"); bracket != std::string_view::npos) {
    usageError("literal " + quotedAt(whole, inner.substr(bracket)) +
               " has brackets inside the matrix");
  }
  if (inner.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) return grid;  // []

  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(inner.find(';', start), inner.size());
    const std::string_view rowText = inner.substr(start, end - start);
    std::vector<std::string_view> row;
    bool commaPending = false;  // a comma was seen since the last element
    std::size_t i = 0;
    while (i < rowText.size()) {
      if (isSpace(rowText[i])) {
        ++i;
      } else if (rowText[i] == ',') {
        if (row.empty() || commaPending) {
          usageError("literal " + quotedAt(whole, rowText.substr(i)) + " has a misplaced ','");
        }
        commaPending = true;
        ++i;
      } else {
        std::size_t j = i;
        while (j < rowText.size() && !isSpace(rowText[j]) && rowText[j] != ',') ++j;
        row.push_back(rowText.substr(i, j - i));
        commaPending = false;
        i = j;
      }
    }
    if (commaPending)
      usageError("literal " + quotedAt(whole, rowText.substr(i)) + " has a misplaced ','");
    if (row.empty()) usageError("literal " + quotedAt(whole, rowText) + " has an empty row");
    if (!grid.rows.empty() && row.size() != grid.rows.front().size()) {
      usageError("literal " + quotedAt(whole, rowText) + " has rows of different lengths");
    }
    grid.rows.push_back(std::move(row));
    if (end == inner.size()) break;
    start = end + 1;
  }
  return grid;
}

Grid splitLiteral(std::string_view body, std::string_view whole) {
  if (!body.empty() && body.front() == '[') return splitMatrix(body, whole);
  Grid grid;
  grid.rows.push_back({body});
  return grid;
}

[[noreturn]] void notANumber(std::string_view token, std::string_view whole) {
  if (token == whole) {
    usageError("cannot read argument " + quoted(whole) +
               ": it is neither a number, a matrix in brackets, nor a " + extensionList() +
               " file");
  }
  usageError("literal " + quotedAt(whole, token) + ": " + quoted(token) + " is not a number");
}

// A floating value parsed in its own type; '+' is allowed before a number.
template <typename F>
F parseFloating(std::string_view token, std::string_view whole, const char* name) {
  std::string_view digits = token;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') notANumber(token, whole);
  }
  F value{};
  const char* last = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), last, value);
  if (ptr != last || digits.empty()) notANumber(token, whole);
  if (ec == std::errc::result_out_of_range) {
    usageError("literal " + quotedAt(whole, token) + ": " + quoted(token) +
               " is out of range for " + name);
  }
  if (ec != std::errc()) notANumber(token, whole);
  return value;
}

bool isPlainInteger(std::string_view token) {
  std::size_t i = (!token.empty() && (token[0] == '-' || token[0] == '+')) ? 1 : 0;
  if (i == token.size()) return false;
  for (; i < token.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(token[i]))) return false;
  }
  return true;
}

// An integral value within [low, high]. Plain integers are parsed exactly,
// so every 64-bit value is reachable; other spellings (1e3, -0) go through
// double and must come out integral.
template <typename T>
T parseIntegral(std::string_view token, std::string_view whole, const char* name, T low, T high) {
  const auto outOfRange = [&]() {
    usageError("literal " + quotedAt(whole, token) + ": " + quoted(token) +
               " is out of range for " + name);
  };
  if (isPlainInteger(token)) {
    std::string_view digits = token;
    if (digits.front() == '+') digits.remove_prefix(1);
    const char* last = digits.data() + digits.size();
    if (digits.front() == '-') {
      std::int64_t value = 0;
      const auto [ptr, ec] = std::from_chars(digits.data(), last, value);
      if (ec != std::errc() || ptr != last) outOfRange();
      if (value < static_cast<std::int64_t>(low)) outOfRange();
      return static_cast<T>(value);
    }
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), last, value);
    if (ec != std::errc() || ptr != last) outOfRange();
    if (value > static_cast<std::uint64_t>(high)) outOfRange();
    return static_cast<T>(value);
  }
  // Out of range for double is out of range for the class asked for.
  const double value = parseFloating<double>(token, whole, name);
  if (std::isnan(value) || std::isinf(value)) outOfRange();
  if (value != std::trunc(value)) {
    usageError("literal " + quotedAt(whole, token) + ": " + quoted(token) +
               " is not an integer, as " + name + " needs");
  }
  // Both bounds are exact in double: low is 0 or minus a power of two, and
  // high + 1 a power of two.
  const double above = std::ldexp(1.0, std::numeric_limits<T>::digits);
  if (value < static_cast<double>(low) || value >= above) outOfRange();
  const T result = static_cast<T>(value);
  if (result < low || result > high) outOfRange();
  return result;
}

template <typename T>
T parseElement(std::string_view token, std::string_view whole, const char* name) {
  if constexpr (std::is_floating_point_v<T>) {
    return parseFloating<T>(token, whole, name);
  } else {
    return parseIntegral<T>(token, whole, name, std::numeric_limits<T>::min(),
                            std::numeric_limits<T>::max());
  }
}

// Stores the grid column-major: element (r, c) of an R-row matrix at r + R*c.
template <typename T>
void fill(const Grid& grid, qzArray* array, std::string_view whole, const char* name,
          qzClassID classID) {
  T* data = qz::dataOf<T>(array);
  const std::size_t rows = grid.rows.size();
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < grid.rows[r].size(); ++c) {
      const std::string_view token = grid.rows[r][c];
      T value;
      if constexpr (std::is_integral_v<T>) {
        value = classID == qzLOGICAL_CLASS ? parseIntegral<T>(token, whole, name, 0, 1)
                                           : parseElement<T>(token, whole, name);
      } else {
        value = parseElement<T>(token, whole, name);
      }
      data[r + rows * c] = value;
    }
  }
}

}  // namespace

qz::ArrayPtr parseLiteral(std::string_view text) {
  qzClassID classID = qzDOUBLE_CLASS;
  std::string_view body = text;
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    const std::string prefix(text.substr(0, colon));
    classID = qz::classFromName(prefix);
    if (classID == qzUNKNOWN_CLASS) {
      usageError("literal " + quoted(text) + ": unknown class " + quoted(prefix));
    }
    body = text.substr(colon + 1);
    if (body.empty()) usageError("literal " + quoted(text) + " has no value after the class");
  }

  const Grid grid = splitLiteral(body, text);
  const qzSize64 rows = grid.rows.size();
  const qzSize64 columns = rows == 0 ? 0 : grid.rows.front().size();
  qz::ArrayPtr array = qz::makeArray(classID, {rows, columns});
  const char* name = qz::className(classID);

  const bool known = visitElementType(classID, [&](auto element) {
    fill<decltype(element)>(grid, array.get(), text, name, classID);
  });
  if (!known) usageError("literal " + quoted(text) + ": class " + name + " takes no literals");
  return array;
}

}  // namespace qzrun
