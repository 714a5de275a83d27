// NumPy .npy files. The reader trusts nothing in the file: the header is
// parsed as the small Python literal it must be, every size is checked
// against the bytes actually present before anything is allocated, and any
// deviation is a usage error naming the file.
#include "npy.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "files.h"
#include "usage_error.h"

namespace qzrun {
namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the .npy reader and writer assume a little-endian host");

constexpr std::string_view magic = "\x93NUMPY";
// Far beyond any header numpy writes for the dtypes read here; it bounds
// the work a hostile file can cause.
constexpr std::size_t maxHeaderLength = std::size_t{1} << 20;
constexpr int maxNesting = 32;

// The dtypes that map to host classes. fileSize is the item size in the
// file; a complex item holds the real and then the imaginary part.
struct Dtype {
  std::string_view code;
  qzClassID classID;
  bool complex;
  std::size_t fileSize;
};

constexpr Dtype dtypes[] = {
    {"b1", qzLOGICAL_CLASS, false, 1},
    {"f8", qzDOUBLE_CLASS, false, 8},
    {"f4", qzSINGLE_CLASS, false, 4},
    {"i1", qzINT8_CLASS, false, 1},
    {"u1", qzUINT8_CLASS, false, 1},
    {"i2", qzINT16_CLASS, false, 2},
    {"u2", qzUINT16_CLASS, false, 2},
    {"i4", qzINT32_CLASS, false, 4},
    {"u4", qzUINT32_CLASS, false, 4},
    {"i8", qzINT64_CLASS, false, 8},
    {"u8", qzUINT64_CLASS, false, 8},
    {"c16", qzDOUBLE_CLASS, true, 16},
    {"c8", qzSINGLE_CLASS, true, 8},
    // char: one UTF-32 code unit per element, as numpy stores strings of
    // length 1; the host's char holds UTF-16 code units.
    {"U1", qzCHAR_CLASS, false, 4},
};

// ---- the header: a Python dict literal ----

struct PyValue {
  enum Kind { String, Integer, Boolean, None, Tuple, List, Dict } kind = None;
  std::string text;
  std::int64_t integer = 0;
  bool boolean = false;
  std::vector<PyValue> items;                           // Tuple, List
  std::vector<std::pair<std::string, PyValue>> fields;  // Dict
};

class HeaderParser {
 public:
  HeaderParser(std::string_view text, const std::string& name) : text_(text), name_(name) {}

  PyValue parseDocument() {
    PyValue value = parseValue(0);
    skipSpace();
    if (pos_ != text_.size()) fail("unexpected text after the dictionary");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    usageError(name_ + ": malformed .npy header: " + why);
  }

  void skipSpace() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }

  bool take(char c) {
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool takeWord(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    const std::size_t end = pos_ + word.size();
    if (end < text_.size() &&
        (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '_')) {
      return false;
    }
    pos_ = end;
    return true;
  }

  PyValue parseValue(int depth) {
    if (depth > maxNesting) fail("nested too deeply");
    skipSpace();
    if (pos_ == text_.size()) fail("it ends early");
    const char c = text_[pos_];
    PyValue value;
    if (c == '\'' || c == '"') {
      value.kind = PyValue::String;
      value.text = parseString();
    } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      value.kind = PyValue::Integer;
      value.integer = parseInteger();
    } else if (takeWord("True")) {
      value.kind = PyValue::Boolean;
      value.boolean = true;
    } else if (takeWord("False")) {
      value.kind = PyValue::Boolean;
    } else if (takeWord("None")) {
      value.kind = PyValue::None;
    } else if (c == '(' || c == '[') {
      ++pos_;
      const char close = c == '(' ? ')' : ']';
      bool trailingComma = false;
      while (!take(close)) {
        value.items.push_back(parseValue(depth + 1));
        trailingComma = take(',');
        if (!trailingComma && !take(close)) fail(std::string("expected ',' or '") + close + "'");
        if (!trailingComma) break;
      }
      // "(5)" is the number 5 in parentheses, not a tuple.
      if (c == '(' && value.items.size() == 1 && !trailingComma) {
        PyValue inner = std::move(value.items.front());
        return inner;
      }
      value.kind = c == '(' ? PyValue::Tuple : PyValue::List;
    } else if (c == '{') {
      ++pos_;
      value.kind = PyValue::Dict;
      while (!take('}')) {
        skipSpace();
        if (pos_ == text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"')) {
          fail("a key is not a string");
        }
        std::string key = parseString();
        for (const auto& field : value.fields) {
          if (field.first == key) fail("the key '" + key + "' appears twice");
        }
        if (!take(':')) fail("expected ':' after '" + key + "'");
        value.fields.emplace_back(std::move(key), parseValue(depth + 1));
        if (!take(',')) {
          if (!take('}')) fail("expected ',' or '}'");
          break;
        }
      }
    } else {
      fail(std::string("unexpected character '") + c + "'");
    }
    return value;
  }

  std::string parseString() {
    const char quote = text_[pos_++];
    const std::size_t end = text_.find(quote, pos_);
    if (end == std::string_view::npos) fail("a string is not closed");
    std::string result(text_.substr(pos_, end - pos_));
    if (result.find('\\') != std::string::npos) fail("escapes in strings are not supported");
    pos_ = end + 1;
    return result;
  }

  std::int64_t parseInteger() {
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ == text_.size() || !std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      fail("a number has no digits");
    }
    std::int64_t value = 0;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      const int digit = text_[pos_++] - '0';
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
        fail("a number is too large");
      }
      value = value * 10 + digit;
    }
    return negative ? -value : value;
  }

  std::string_view text_;
  const std::string& name_;
  std::size_t pos_ = 0;
};

struct Header {
  const Dtype* dtype = nullptr;
  bool fortranOrder = false;
  std::vector<qzSize64> shape;  // as in the file: () for 0-d, (n,) for 1-d
};

[[noreturn]] void unsupportedDtype(const std::string& descr, const std::string& name,
                                   const std::string& why) {
  usageError(name + ": dtype '" + descr + "' is not supported" + why);
}

const Dtype* findDtype(const std::string& descr, const std::string& name) {
  const auto unsupported = [&](const std::string& why) { unsupportedDtype(descr, name, why); };
  if (descr.size() < 2) unsupported("");
  const char order = descr.front();
  const std::string_view code = std::string_view(descr).substr(1);
  for (const Dtype& dtype : dtypes) {
    if (dtype.code != code) continue;
    // Byte order means nothing for one-byte items; numpy writes '|'.
    if (dtype.fileSize == 1 && (order == '|' || order == '<' || order == '>' || order == '=')) {
      return &dtype;
    }
    if (order == '<') return &dtype;
    if (order == '>') unsupported(" (big-endian byte order)");
    unsupported(" (byte order must be '<')");
  }
  unsupportedDtype(
      descr, name,
      " (use bool, float64, float32, int8 to int64, uint8 to uint64, complex128 or complex64)");
}

Header parseHeader(std::string_view text, const std::string& name) {
  const auto malformed = [&](const std::string& why) {
    usageError(name + ": malformed .npy header: " + why);
  };
  const PyValue dict = HeaderParser(text, name).parseDocument();
  if (dict.kind != PyValue::Dict) malformed("it is not a dictionary");

  const PyValue* descr = nullptr;
  const PyValue* fortran = nullptr;
  const PyValue* shape = nullptr;
  for (const auto& [key, value] : dict.fields) {
    if (key == "descr") {
      descr = &value;
    } else if (key == "fortran_order") {
      fortran = &value;
    } else if (key == "shape") {
      shape = &value;
    } else {
      malformed("unexpected key '" + key + "'");
    }
  }
  if (descr == nullptr) malformed("no 'descr'");
  if (fortran == nullptr) malformed("no 'fortran_order'");
  if (shape == nullptr) malformed("no 'shape'");

  Header header;
  if (descr->kind != PyValue::String) {
    usageError(name + ": structured dtypes are not supported");
  }
  header.dtype = findDtype(descr->text, name);
  if (fortran->kind != PyValue::Boolean) malformed("'fortran_order' is not True or False");
  header.fortranOrder = fortran->boolean;
  if (shape->kind != PyValue::Tuple) malformed("'shape' is not a tuple");
  for (const PyValue& item : shape->items) {
    if (item.kind != PyValue::Integer) malformed("'shape' holds something other than integers");
    if (item.integer < 0) malformed("'shape' holds a negative dimension");
    header.shape.push_back(static_cast<qzSize64>(item.integer));
  }
  return header;
}

std::uint32_t readLittle(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// ---- the data ----

template <typename T>
T load(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// An element of Size bytes with no alignment, since the data of a file may
// start anywhere.
template <std::size_t Size>
struct Item {
  unsigned char bytes[Size];
};

// Square tiles keep the strided side of a transpose in cache. Small ones:
// with power-of-two row lengths every row of a tile maps to the same cache
// set, and 16 rows stay within the ways of L1 where 32 do not (measured on
// 4096 x 4096 uint16: 2.3 ns per element with 16, 3.6 with 32).
constexpr qzSize64 tile = 16;

// to[i + rows*j] = from[i*columns + j], tile by tile.
template <typename Copy>
void transposeTiles(qzSize64 rows, qzSize64 columns, Copy copy) {
  for (qzSize64 i0 = 0; i0 < rows; i0 += tile) {
    const qzSize64 iEnd = std::min(i0 + tile, rows);
    for (qzSize64 j0 = 0; j0 < columns; j0 += tile) {
      const qzSize64 jEnd = std::min(j0 + tile, columns);
      for (qzSize64 j = j0; j < jEnd; ++j) {
        for (qzSize64 i = i0; i < iEnd; ++i) copy(i + rows * j, i * columns + j);
      }
    }
  }
}

template <std::size_t Size>
void transposeItems(const char* from, char* to, qzSize64 rows, qzSize64 columns) {
  const auto* source = reinterpret_cast<const Item<Size>*>(from);
  auto* target = reinterpret_cast<Item<Size>*>(to);
  transposeTiles(rows, columns, [&](qzSize64 t, qzSize64 f) { target[t] = source[f]; });
}

void transpose(const char* from, char* to, qzSize64 rows, qzSize64 columns, std::size_t size) {
  switch (size) {
    case 1: transposeItems<1>(from, to, rows, columns); return;
    case 2: transposeItems<2>(from, to, rows, columns); return;
    case 4: transposeItems<4>(from, to, rows, columns); return;
    case 8: transposeItems<8>(from, to, rows, columns); return;
    case 16: transposeItems<16>(from, to, rows, columns); return;
    default:
      transposeTiles(rows, columns, [&](qzSize64 t, qzSize64 f) {
        std::memcpy(to + t * size, from + f * size, size);
      });
  }
}

// Puts C-order data in the host's column-major order: element [i0, i1, ...]
// goes to i0 + d0*(i1 + d1*(...)). A transpose of d0 x (the rest) moves
// axis 0 innermost and leaves runs of d0 elements, in C order over the
// other axes; the same step on those runs, taken as elements, orders the
// next axis, and so on.
void columnMajorFromC(const char* from, char* to, const std::vector<qzSize64>& shape,
                      qzSize64 count, std::size_t size) {
  if (count == 0) return;
  if (shape.size() < 2) {
    std::memcpy(to, from, count * size);
    return;
  }
  std::vector<char> current;
  std::vector<char> next;
  qzSize64 rest = count;
  for (std::size_t axis = 0; axis + 1 < shape.size(); ++axis) {
    const qzSize64 rows = shape[axis];
    rest /= rows;
    const bool last = axis + 2 == shape.size();
    if (!last) next.resize(count * size);
    transpose(from, last ? to : next.data(), rows, rest, size);
    current.swap(next);
    from = current.data();
    size *= rows;
  }
}

const Dtype& dtypeOf(const qzArray* array) {
  const qzClassID classID = qzGetClassID(array);
  const bool complex = qzIsComplex(array);
  for (const Dtype& dtype : dtypes) {
    if (dtype.classID == classID && dtype.complex == complex) return dtype;
  }
  usageError(std::string("cannot write a ") + (complex ? "complex " : "") + qz::className(classID) +
             " array to a .npy file");
}

// The file's data in column-major order: the data themselves for a Fortran
// order file, else reordered into storage.
const char* columnMajor(const char* data, const Header& header, qzSize64 count,
                        std::vector<char>& storage) {
  if (header.fortranOrder || header.shape.size() < 2) return data;
  storage.resize(count * header.dtype->fileSize);
  columnMajorFromC(data, storage.data(), header.shape, count, header.dtype->fileSize);
  return storage.data();
}

template <typename T>
void splitComplex(const char* data, qzSize64 count, qzArray* array) {
  T* __restrict real = qz::dataOf<T>(array);
  T* __restrict imag = qz::imagOf<T>(array);
  for (qzSize64 i = 0; i < count; ++i) {
    real[i] = load<T>(data + 2 * i * sizeof(T));
    imag[i] = load<T>(data + (2 * i + 1) * sizeof(T));
  }
}

template <typename T>
void joinComplex(const qzArray* array, qzSize64 count, char* out) {
  const T* __restrict real = qz::dataOf<T>(array);
  const T* __restrict imag = qz::imagOf<T>(array);
  for (qzSize64 i = 0; i < count; ++i) {
    std::memcpy(out + 2 * i * sizeof(T), real + i, sizeof(T));
    std::memcpy(out + (2 * i + 1) * sizeof(T), imag + i, sizeof(T));
  }
}

void decodeData(const char* data, const Header& header, qzSize64 count, qzArray* array,
                const std::string& name) {
  const Dtype& dtype = *header.dtype;
  if (dtype.classID == qzCHAR_CLASS) {
    std::vector<char> storage;
    const char* units = columnMajor(data, header, count, storage);
    std::uint16_t* __restrict chars = qz::dataOf<std::uint16_t>(array);
    // The check is folded into one value, so the loop has no branch.
    std::uint32_t beyond = 0;
    for (qzSize64 i = 0; i < count; ++i) {
      const auto unit = load<std::uint32_t>(units + 4 * i);
      beyond |= unit >> 16;
      chars[i] = static_cast<std::uint16_t>(unit);
    }
    if (beyond != 0) usageError(name + ": a character lies beyond U+FFFF, which char cannot hold");
    return;
  }
  if (dtype.complex) {
    std::vector<char> storage;
    const char* pairs = columnMajor(data, header, count, storage);
    if (dtype.classID == qzDOUBLE_CLASS) {
      splitComplex<double>(pairs, count, array);
    } else {
      splitComplex<float>(pairs, count, array);
    }
    return;
  }
  char* real = qz::dataOf<char>(array);
  if (header.fortranOrder || header.shape.size() < 2) {
    if (count != 0) std::memcpy(real, data, count * dtype.fileSize);
  } else {
    columnMajorFromC(data, real, header.shape, count, dtype.fileSize);
  }
  if (dtype.classID == qzLOGICAL_CLASS) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(real);
    unsigned char beyond = 0;
    for (qzSize64 i = 0; i < count; ++i) beyond |= bytes[i] & 0xFE;
    if (beyond != 0) usageError(name + ": a bool element holds a byte other than 0 or 1");
  }
}

// The header of a Fortran-order file for the array, padded as numpy pads
// it, with spaces and a final line feed, so the data start on a 64-byte
// boundary.
std::string headerFor(const qzArray* array, const Dtype& dtype) {
  const std::vector<qzSize64> dims = qz::dimsOf(array);
  std::string dict = "{'descr': '";
  dict += dtype.fileSize == 1 ? '|' : '<';
  dict += dtype.code;
  dict += "', 'fortran_order': True, 'shape': (";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    dict += std::to_string(dims[i]);
    if (i + 1 < dims.size() || dims.size() == 1) dict += ",";
    if (i + 1 < dims.size()) dict += " ";
  }
  dict += "), }";
  const auto paddedSize = [&](std::size_t lead) { return (lead + dict.size() + 1 + 63) / 64 * 64; };
  const std::size_t preamble = paddedSize(10) - 10 > 65535 ? 12 : 10;
  const std::size_t padded = paddedSize(preamble);
  dict.append(padded - preamble - dict.size() - 1, ' ');
  dict += '\n';

  std::string bytes(magic);
  bytes += static_cast<char>(preamble == 10 ? 1 : 2);
  bytes += '\0';
  for (std::size_t i = 0; i < preamble - 8; ++i) {
    bytes += static_cast<char>((dict.size() >> (8 * i)) & 0xFF);
  }
  return bytes + dict;
}

// The data of the file for the array: the host's own bytes where they are
// the file's, else converted into storage.
std::string_view dataFor(const qzArray* array, const Dtype& dtype, std::string& storage) {
  const qzSize64 count = qzGetNumberOfElements_w64(array);
  if (dtype.classID != qzCHAR_CLASS && !dtype.complex) {
    return std::string_view(qz::dataOf<char>(array), count * dtype.fileSize);
  }
  storage.resize(count * dtype.fileSize);
  char* out = storage.data();
  if (dtype.classID == qzCHAR_CLASS) {
    const std::uint16_t* chars = qz::dataOf<std::uint16_t>(array);
    for (qzSize64 i = 0; i < count; ++i) {
      const std::uint32_t unit = chars[i];
      std::memcpy(out + 4 * i, &unit, 4);
    }
  } else if (dtype.classID == qzDOUBLE_CLASS) {
    joinComplex<double>(array, count, out);
  } else {
    joinComplex<float>(array, count, out);
  }
  return storage;
}

}  // namespace

qz::ArrayPtr parseNpy(std::string_view bytes, const std::string& name) {
  const auto truncated = [&](const char* part) {
    usageError(name + ": truncated .npy file (it ends inside the " + part + ")");
  };
  if (bytes.substr(0, magic.size()) != magic.substr(0, std::min(bytes.size(), magic.size()))) {
    usageError(name + ": not a .npy file (no NumPy magic string at the start)");
  }
  if (bytes.size() < magic.size() + 2) truncated("preamble");
  const int major = static_cast<unsigned char>(bytes[6]);
  const int minor = static_cast<unsigned char>(bytes[7]);
  if ((major != 1 && major != 2 && major != 3) || minor != 0) {
    usageError(name + ": .npy format version " + std::to_string(major) + "." +
               std::to_string(minor) + " is not supported");
  }
  const std::size_t lengthWidth = major == 1 ? 2 : 4;
  const std::size_t headerStart = 8 + lengthWidth;
  if (bytes.size() < headerStart) truncated("preamble");
  const std::size_t headerLength = readLittle(bytes, 8, lengthWidth);
  if (headerLength > maxHeaderLength) usageError(name + ": the .npy header is implausibly long");
  if (bytes.size() - headerStart < headerLength) truncated("header");

  const Header header = parseHeader(bytes.substr(headerStart, headerLength), name);

  // The element count and data size, guarded against overflow, are known
  // before any memory is taken, so a lying header cannot cause a huge
  // allocation.
  qzSize64 count = 1;
  for (qzSize64 d : header.shape) {
    if (d != 0 && count > std::numeric_limits<qzSize64>::max() / d) {
      usageError(name + ": the .npy shape is too large");
    }
    count *= d;
  }
  if (count != 0 && count > std::numeric_limits<qzSize64>::max() / header.dtype->fileSize) {
    usageError(name + ": the .npy shape is too large");
  }
  const qzSize64 dataBytes = count * header.dtype->fileSize;
  const qzSize64 present = bytes.size() - headerStart - headerLength;
  if (present < dataBytes) {
    usageError(name + ": truncated .npy file (" + std::to_string(present) +
               " bytes of data where the header needs " + std::to_string(dataBytes) + ")");
  }
  if (present > dataBytes) {
    usageError(name + ": .npy file has " + std::to_string(present - dataBytes) +
               " bytes after the array data");
  }

  // 0-d is a 1 x 1 array and 1-d of n a 1 x n row, as the host sees vectors.
  std::vector<qzSize64> dims = header.shape;
  if (dims.empty()) dims = {1, 1};
  if (dims.size() == 1) dims.insert(dims.begin(), 1);

  qz::ArrayPtr array;
  try {
    array = qz::makeArray(header.dtype->classID, dims, header.dtype->complex ? qzCOMPLEX : qzREAL);
  } catch (const qz::HostError& error) {
    usageError(name + ": " + error.text());
  }
  decodeData(bytes.data() + headerStart + headerLength, header, count, array.get(), name);
  return array;
}

qz::ArrayPtr readNpy(const std::string& path) { return parseNpy(readFile(path), path); }

std::string formatNpy(const qzArray* array) {
  const Dtype& dtype = dtypeOf(array);
  std::string storage;
  return headerFor(array, dtype) + std::string(dataFor(array, dtype, storage));
}

void writeNpy(const std::string& path, const qzArray* array) {
  const Dtype& dtype = dtypeOf(array);
  std::string storage;
  writeFile(path, {headerFor(array, dtype), dataFor(array, dtype, storage)});
}

}  // namespace qzrun
