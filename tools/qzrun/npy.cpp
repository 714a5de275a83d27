// NumPy .npy files. The reader trusts nothing in the file: the header is
// parsed as the small Python literal it must be, every size is checked
// against the bytes actually present before anything is allocated, and any
// deviation is a usage error naming the file.
#include "npy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "file_error.h"
#include "files.h"
#include "layout.h"
#include "qzembed/classes.h"
#include "usage_error.h"
#include "workers/host.h"
#include "workers/parts.h"

namespace qzrun {
namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the .npy reader and writer assume a little-endian host");

constexpr std::string_view magic = "\x93NUMPY";
// Far beyond any header numpy writes for the dtypes read here; it bounds
// the work a hostile file can cause.
constexpr std::size_t maxHeaderLength = std::size_t{1} << 20;
constexpr int maxNesting = 32;

// The dtypes that map to host classes: the rows of the class table that
// have a NumPy type code. A complex item holds the real and then the
// imaginary part; char is one UTF-32 code unit an element, where the host's
// char holds UTF-16 code units.
using Dtype = qz::ClassRow;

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
    fileError(name_, "malformed .npy header: " + why);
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
    // Python 2 wrote its long integers with an L (shape (4L, 6L)); NumPy
    // reads such headers as the numbers.
    if (pos_ < text_.size() && text_[pos_] == 'L') ++pos_;
    return negative ? -value : value;
  }

  std::string_view text_;
  const std::string& name_;
  std::size_t pos_ = 0;
};

struct Header {
  const Dtype* dtype = nullptr;
  bool bigEndian = false;  // the items' bytes, most significant first
  bool fortranOrder = false;
  std::vector<qzSize64> shape;  // as in the file: () for 0-d, (n,) for 1-d
};

[[noreturn]] void unsupportedDtype(const std::string& descr, const std::string& name,
                                   const std::string& why) {
  fileError(name, "dtype '" + descr + "' is not supported" + why);
}

// The dtype and its byte order: '<' little-endian, '>' big-endian, '=' this
// machine's (little-endian), '|' not applicable, which numpy writes for
// one-byte items and reads as native for others; none at all ('u2') is
// native too, as NumPy reads it.
const Dtype* findDtype(const std::string& descr, const std::string& name, bool& bigEndian) {
  if (const Dtype* dtype = qz::classRowOfDescr(descr)) {
    bigEndian = false;
    return dtype;
  }
  if (descr.size() < 2) unsupportedDtype(descr, name, "");
  const char order = descr.front();
  if (const Dtype* dtype = qz::classRowOfDescr(std::string_view(descr).substr(1))) {
    if (order != '<' && order != '>' && order != '=' && order != '|') {
      unsupportedDtype(descr, name, " (the byte order must be '<', '>', '=' or '|')");
    }
    bigEndian = order == '>' && dtype->itemSize > 1;
    return dtype;
  }
  unsupportedDtype(descr, name, " (use " + qz::dtypeList() + ")");
}

Header parseHeader(std::string_view text, const std::string& name) {
  const auto malformed = [&](const std::string& why) {
    fileError(name, "malformed .npy header: " + why);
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
    fileError(name, "structured dtypes are not supported");
  }
  header.dtype = findDtype(descr->text, name, header.bigEndian);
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

std::uint32_t readLittle(const unsigned char* bytes, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  return value;
}

// ---- where the bytes come from ----

// The bytes of a .npy file, read in order: an open regular file, or bytes in
// memory. Every read asks for bytes the length has already promised, so a
// short one means the file shrank while it was read.
class Source {
 public:
  virtual ~Source() = default;
  virtual qzSize64 size() const = 0;
  virtual void read(void* to, std::size_t count) = 0;
  // read() for data that goes straight into a new array: a large one is
  // read in parts on the workers, so that the copies and the first touch
  // of the array's pages are shared among them.
  virtual void readLarge(void* to, std::size_t count) { read(to, count); }
};

class FileSource final : public Source {
  // Data read in parts takes at least this much a part: less costs more
  // in waking a thread than it saves.
  static constexpr std::size_t largePartBytes = std::size_t{2} << 20;

  [[noreturn]] void shrank() const {
    fileError(path_, "truncated .npy file (it became shorter while it was read)");
  }

 public:
  explicit FileSource(const std::string& path) : path_(path) {
    // Without O_NONBLOCK, opening a pipe would wait for a writer before the
    // pipe could be refused.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fileError(path, std::string("cannot open: ") + std::strerror(errno));
    struct stat status {};
    if (fstat(fd, &status) != 0) {
      const int error = errno;
      close(fd);
      fileError(path, std::string("cannot read: ") + std::strerror(error));
    }
    // The length is what bounds the memory a header may claim, and only a
    // regular file has one.
    if (!S_ISREG(status.st_mode)) {
      close(fd);
      fileError(path,
                std::string(fileKind(status.st_mode)) +
                    ", not a regular file; .npy files are read only from regular files, whose "
                    "length is checked against the header");
    }
    file_.reset(fdopen(fd, "rb"));
    if (!file_) {
      const int error = errno;
      close(fd);
      fileError(path, std::string("cannot read: ") + std::strerror(error));
    }
    size_ = static_cast<qzSize64>(status.st_size);
  }

  qzSize64 size() const override { return size_; }

  void read(void* to, std::size_t count) override {
    if (count == 0 || std::fread(to, 1, count, file_.get()) == count) return;
    if (std::ferror(file_.get()))
      fileError(path_, std::string("cannot read: ") + std::strerror(errno));
    shrank();
  }

  void readLarge(void* to, std::size_t count) override {
    const std::size_t parts = std::min<std::size_t>(workers::threadCount(), count / largePartBytes);
    const off_t start = ftello(file_.get());
    if (parts <= 1 || start < 0) {
      read(to, count);
      return;
    }
    // Each part is read with pread, which leaves the stream where it was;
    // a failure is kept and raised here, on the calling thread.
    std::atomic<int> error{0};
    std::atomic<bool> shorter{false};
    const int fd = fileno(file_.get());
    // Parts on page boundaries of the array, which together cover it.
    const workers::Parts split(count, parts, 4096);
    workers::runOnHost(static_cast<std::size_t>(split.count()), [&](std::size_t part) {
      const auto begin = static_cast<std::size_t>(split.begin(part));
      const int failure = readFully(fd, static_cast<unsigned char*>(to) + begin,
                                    static_cast<std::size_t>(split.size(part)),
                                    static_cast<unsigned long long>(start) + begin);
      if (failure < 0) shorter = true;
      if (failure > 0) error = failure;
    });
    if (error != 0) fileError(path_, std::string("cannot read: ") + std::strerror(error));
    if (shorter) shrank();
    if (fseeko(file_.get(), start + static_cast<off_t>(count), SEEK_SET) != 0) {
      fileError(path_, std::string("cannot read: ") + std::strerror(errno));
    }
  }

 private:
  const std::string& path_;
  FilePtr file_;
  qzSize64 size_ = 0;
};

class MemorySource final : public Source {
 public:
  MemorySource(std::string_view bytes, const std::string& name) : bytes_(bytes), name_(name) {}

  qzSize64 size() const override { return bytes_.size(); }

  void read(void* to, std::size_t count) override {
    if (count > bytes_.size() - at_) fileError(name_, "truncated .npy file");
    if (count != 0) std::memcpy(to, bytes_.data() + at_, count);
    at_ += count;
  }

 private:
  std::string_view bytes_;
  const std::string& name_;
  std::size_t at_ = 0;
};

// ---- the data ----

// Data that must be converted or reordered on the way in or out go in
// pieces of about this size: large enough that each read or write is
// cheap, small enough to stay in cache beside the array lines being
// filled.
constexpr std::size_t pieceBytes = std::size_t{2} << 20;

struct FreeMemory {
  void operator()(unsigned char* bytes) const { std::free(bytes); }
};
using Scratch = std::unique_ptr<unsigned char, FreeMemory>;

// malloc's memory is aligned for every item type read here.
Scratch scratch(std::size_t bytes) {
  auto* memory = static_cast<unsigned char*>(std::malloc(std::max<std::size_t>(bytes, 1)));
  if (memory == nullptr) throw std::bad_alloc();
  return Scratch(memory);
}

// Byte reversal of items of 2, 4 or 8 bytes, written on 16-bit halves: the
// vectoriser turns the swap of each half into vector shifts and the order
// of the halves into shuffles on any x86-64, where a whole-item bswap (as
// GCC recognises shift-and-mask forms) has no vector form before SSSE3.
inline std::uint16_t reversed(std::uint16_t x) {
  return static_cast<std::uint16_t>((x >> 8) | (x << 8));
}

template <std::size_t Halves>
void reverseItems(unsigned char* bytes, std::size_t count) {
  std::uint16_t* __restrict h = reinterpret_cast<std::uint16_t*>(bytes);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t* item = h + Halves * i;
    if constexpr (Halves == 1) {
      item[0] = reversed(item[0]);
    } else if constexpr (Halves == 2) {
      const std::uint16_t low = item[0];
      item[0] = reversed(item[1]);
      item[1] = reversed(low);
    } else {
      const std::uint16_t h0 = item[0];
      const std::uint16_t h1 = item[1];
      item[0] = reversed(item[3]);
      item[1] = reversed(item[2]);
      item[2] = reversed(h1);
      item[3] = reversed(h0);
    }
  }
}

// Big-endian items of itemSize bytes, in place, in this machine's order.
void reverseBytes(unsigned char* bytes, std::size_t size, std::size_t itemSize) {
  switch (itemSize) {
    case 2: reverseItems<1>(bytes, size / 2); return;
    case 4: reverseItems<2>(bytes, size / 4); return;
    case 8: reverseItems<4>(bytes, size / 8); return;
    default: return;  // one-byte items have no order
  }
}

// UTF-32 units to the host's UTF-16 ones; the units beyond U+FFFF are
// folded into one value, so the loop has no branch.
std::uint32_t narrowUnits(const unsigned char* unitsIn, std::size_t count, unsigned char* out) {
  const std::uint32_t* __restrict units = reinterpret_cast<const std::uint32_t*>(unitsIn);
  std::uint16_t* __restrict chars = reinterpret_cast<std::uint16_t*>(out);
  std::uint32_t beyond = 0;
  for (std::size_t i = 0; i < count; ++i) {
    beyond |= units[i] >> 16;
    chars[i] = static_cast<std::uint16_t>(units[i]);
  }
  return beyond;
}

void widenUnits(const unsigned char* in, std::size_t count, unsigned char* unitsOut) {
  const std::uint16_t* __restrict chars = reinterpret_cast<const std::uint16_t*>(in);
  std::uint32_t* __restrict units = reinterpret_cast<std::uint32_t*>(unitsOut);
  for (std::size_t i = 0; i < count; ++i) units[i] = chars[i];
}

void checkBool(const unsigned char* bytes, qzSize64 count, const std::string& name) {
  unsigned char beyond = 0;
  for (qzSize64 i = 0; i < count; ++i) beyond |= bytes[i] & 0xFE;
  if (beyond != 0) fileError(name, "a bool element holds a byte other than 0 or 1");
}

// True when the file's order of elements is the array's: Fortran order, or
// at most one axis longer than 1.
bool inArrayOrder(const Header& header) {
  if (header.fortranOrder) return true;
  return std::count_if(header.shape.begin(), header.shape.end(),
                       [](qzSize64 d) { return d > 1; }) <= 1;
}

// The file's data into the array. Data already in the array's order and
// form are read straight into it; the rest goes a piece at a time (whole
// rows of axis 0 in C order), converted and put in place, so memory stays
// the array plus one piece.
void readData(Source& source, const Header& header, qzSize64 count, qzArray* array,
              const std::string& name) {
  if (count == 0) return;
  const Dtype& dtype = *header.dtype;
  const std::size_t fileSize = dtype.itemSize;
  const std::size_t partSize = dtype.complex ? fileSize / 2 : fileSize;  // what a swap reverses
  const std::size_t elementSize = qz::elementSize(dtype.classID);
  const bool plain = !dtype.complex && dtype.classID != qzCHAR_CLASS;
  const bool inOrder = inArrayOrder(header);
  auto* real = qz::dataOf<unsigned char>(array);
  auto* imag = qz::imagOf<unsigned char>(array);

  if (plain && inOrder) {
    const auto bytes = static_cast<std::size_t>(count * fileSize);
    source.readLarge(real, bytes);
    if (header.bigEndian) reverseBytes(real, bytes, partSize);
  } else {
    const qzSize64 rowElements = inOrder ? 1 : count / header.shape[0];
    const qzSize64 rows = inOrder ? count : header.shape[0];
    const qzSize64 perPiece = std::max<qzSize64>(1, pieceBytes / (rowElements * fileSize));
    const auto pieceElements = static_cast<std::size_t>(std::min(perPiece, rows) * rowElements);
    // Two pieces of the file: the next is read while the last is put in
    // place, on one of the threads that reorder it.
    Scratch raws[2] = {scratch(pieceElements * fileSize), scratch(pieceElements * fileSize)};
    // The converted piece, when it is reordered after: real then imaginary.
    Scratch planes =
        plain || inOrder ? nullptr : scratch(pieceElements * elementSize * (imag ? 2 : 1));
    const auto elementsFrom = [&](qzSize64 first) {
      return static_cast<std::size_t>(std::min(perPiece, rows - first) * rowElements);
    };
    std::exception_ptr failure;
    source.read(raws[0].get(), elementsFrom(0) * fileSize);
    std::uint32_t beyond = 0;
    for (qzSize64 first = 0, piece = 0; first < rows; piece ^= 1) {
      const qzSize64 taken = std::min(perPiece, rows - first);
      const auto elements = static_cast<std::size_t>(taken * rowElements);
      unsigned char* raw = raws[piece].get();
      const qzSize64 next = first + taken;
      // Reading only moves bytes; a failure is kept and raised here, on
      // the calling thread.
      const auto readNext = [&] {
        if (next >= rows) return;
        try {
          source.read(raws[piece ^ 1].get(), elementsFrom(next) * fileSize);
        } catch (...) {
          failure = std::current_exception();
        }
      };
      if (header.bigEndian) reverseBytes(raw, elements * fileSize, partSize);
      const unsigned char* realPiece = raw;
      const unsigned char* imagPiece = nullptr;
      if (!plain) {
        const auto at = static_cast<std::size_t>(first * rowElements * elementSize);
        unsigned char* realTo = inOrder ? real + at : planes.get();
        unsigned char* imagTo = imag == nullptr ? nullptr
                                : inOrder       ? imag + at
                                                : planes.get() + elements * elementSize;
        if (dtype.classID == qzCHAR_CLASS) {
          beyond |= narrowUnits(raw, elements, realTo);
        } else {
          qz::splitComplex(dtype.classID, raw, elements, realTo, imagTo);
        }
        realPiece = realTo;
        imagPiece = imagTo;
      }
      if (!inOrder) {
        scatterRows(realPiece, real, header.shape, elementSize, first, taken, readNext);
        if (imag != nullptr) scatterRows(imagPiece, imag, header.shape, elementSize, first, taken);
      } else {
        readNext();
      }
      if (failure) std::rethrow_exception(failure);
      first = next;
    }
    if (beyond != 0) fileError(name, "a character lies beyond U+FFFF, which char cannot hold");
  }
  if (dtype.classID == qzLOGICAL_CLASS) checkBool(real, count, name);
}

// What a file's preamble and header say, checked against its size: the
// header and the element count, whose bytes of data are all there, with
// nothing after them.
struct Layout {
  Header header;
  qzSize64 count = 0;
};

Layout readLayout(Source& source, const std::string& name) {
  const auto truncated = [&](const char* part) {
    fileError(name, std::string("truncated .npy file (it ends inside the ") + part + ")");
  };
  const qzSize64 size = source.size();
  unsigned char preamble[12];
  const auto lead = static_cast<std::size_t>(std::min<qzSize64>(size, 8));
  source.read(preamble, lead);
  const std::string_view start(reinterpret_cast<const char*>(preamble), lead);
  if (start.substr(0, magic.size()) != magic.substr(0, std::min(lead, magic.size()))) {
    fileError(name, "not a .npy file (no NumPy magic string at the start)");
  }
  if (lead < 8) truncated("preamble");
  const int major = preamble[6];
  const int minor = preamble[7];
  if ((major != 1 && major != 2 && major != 3) || minor != 0) {
    fileError(name, ".npy format version " + std::to_string(major) + "." + std::to_string(minor) +
                        " is not supported");
  }
  const std::size_t lengthWidth = major == 1 ? 2 : 4;
  const std::size_t headerStart = 8 + lengthWidth;
  if (size < headerStart) truncated("preamble");
  source.read(preamble + 8, lengthWidth);
  const std::size_t headerLength = readLittle(preamble + 8, lengthWidth);
  if (headerLength > maxHeaderLength) fileError(name, "the .npy header is implausibly long");
  if (size - headerStart < headerLength) truncated("header");
  std::string text(headerLength, '\0');
  source.read(text.data(), headerLength);

  const Header header = parseHeader(text, name);

  // The element count and data size, guarded against overflow, are checked
  // against the bytes present before any memory is taken, so a lying header
  // cannot cause a huge allocation.
  qzSize64 count = 1;
  for (qzSize64 d : header.shape) {
    if (d != 0 && count > std::numeric_limits<qzSize64>::max() / d) {
      fileError(name, "the .npy shape is too large");
    }
    count *= d;
  }
  if (count != 0 && count > std::numeric_limits<qzSize64>::max() / header.dtype->itemSize) {
    fileError(name, "the .npy shape is too large");
  }
  const qzSize64 dataBytes = count * header.dtype->itemSize;
  const qzSize64 present = size - headerStart - headerLength;
  if (present < dataBytes) {
    fileError(name, "truncated .npy file (" + std::to_string(present) +
                        " bytes of data where the header needs " + std::to_string(dataBytes) + ")");
  }
  if (present > dataBytes) {
    fileError(name, ".npy file has " + std::to_string(present - dataBytes) +
                        " bytes after the array data");
  }
  return Layout{header, count};
}

qz::ArrayPtr readArray(Source& source, const std::string& name) {
  const Layout layout = readLayout(source, name);
  const Header& header = layout.header;
  const qzSize64 count = layout.count;

  const std::vector<qzSize64> dims = qz::hostDims(header.shape);

  // Uninitialised: every element is read from the file.
  qz::ArrayPtr array;
  try {
    array.reset(qzCreateUninitNumericArray_w64(dims.size(), dims.data(), header.dtype->classID,
                                               header.dtype->complex ? qzCOMPLEX : qzREAL));
  } catch (const qz::HostError& error) {
    fileError(name, error.text());
  }
  readData(source, header, count, array.get(), name);
  return array;
}

// The dtype of the array's class, or nullptr when a .npy file has none.
const Dtype* dtypeOf(const qzArray* array) {
  const Dtype* dtype = qz::classRowOf(qzGetClassID(array), qzIsComplex(array));
  return dtype == nullptr || dtype->descr == nullptr ? nullptr : dtype;
}

std::string noDtypeText(const qzArray* array) {
  return std::string("a .npy file holds no ") + (qzIsComplex(array) ? "complex " : "") +
         qz::className(qzGetClassID(array)) + " array";
}

// The header of a Fortran-order file for the array, padded as numpy pads
// it, with spaces and a final line feed, so the data start on a 64-byte
// boundary.
std::string headerFor(const qzArray* array, const Dtype& dtype) {
  const std::vector<qzSize64> dims = qz::dimsOf(array);
  std::string dict = "{'descr': '";
  dict += dtype.itemSize == 1 ? '|' : '<';
  dict += dtype.descr;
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

// The file's data for the array, handed to put(bytes, size) in order. The
// file is in Fortran order, so the host's own bytes go out as they stand
// where they are the file's; char and complex go a piece at a time.
template <typename Put>
void writeData(const qzArray* array, const Dtype& dtype, Put put) {
  const qzSize64 count = qzGetNumberOfElements_w64(array);
  if (count == 0) return;
  const auto* real = qz::dataOf<unsigned char>(array);
  const auto* imag = qz::imagOf<unsigned char>(array);
  const std::size_t fileSize = dtype.itemSize;
  if (dtype.classID != qzCHAR_CLASS && !dtype.complex) {
    put(real, static_cast<std::size_t>(count * fileSize));
    return;
  }
  const std::size_t elementSize = qz::elementSize(dtype.classID);
  const auto perPiece = static_cast<std::size_t>(
      std::min<qzSize64>(count, std::max<std::size_t>(1, pieceBytes / fileSize)));
  Scratch piece = scratch(perPiece * fileSize);
  for (qzSize64 first = 0; first < count;) {
    const auto taken = static_cast<std::size_t>(std::min<qzSize64>(perPiece, count - first));
    const auto at = static_cast<std::size_t>(first * elementSize);
    if (dtype.classID == qzCHAR_CLASS) {
      widenUnits(real + at, taken, piece.get());
    } else {
      qz::joinComplex(dtype.classID, real + at, imag + at, taken, piece.get());
    }
    put(piece.get(), taken * fileSize);
    first += taken;
  }
}

}  // namespace

qz::ArrayPtr parseNpy(std::string_view bytes, const std::string& name) {
  MemorySource source(bytes, name);
  return readArray(source, name);
}

bool wholeNpy(const std::string& path) {
  try {
    FileSource source(path);
    readLayout(source, path);
    return true;
  } catch (const UsageError&) {
    return false;
  }
}

qz::ArrayPtr readNpy(const std::string& path) {
  FileSource source(path);
  return readArray(source, path);
}

std::string formatNpy(const qzArray* array) {
  const Dtype* found = dtypeOf(array);
  if (found == nullptr) usageError(noDtypeText(array));
  const Dtype& dtype = *found;
  std::string bytes = headerFor(array, dtype);
  writeData(array, dtype, [&](const unsigned char* data, std::size_t size) {
    bytes.append(reinterpret_cast<const char*>(data), size);
  });
  return bytes;
}

const char* numpyTypeName(const qzArray* array) {
  const Dtype* found = dtypeOf(array);
  return found == nullptr ? nullptr : found->dtype;
}

void writeNpy(const std::string& path, const qzArray* array) {
  const Dtype* found = dtypeOf(array);
  if (found == nullptr) writeError(path, noDtypeText(array));
  const Dtype& dtype = *found;
  const std::string header = headerFor(array, dtype);
  // The array's own bytes go to the system as they stand, with no copy in
  // a stdio buffer on the way.
  OutputFile file(path);
  unsigned long long at = 0;
  const auto put = [&](const void* data, std::size_t size) {
    if (!file.writeAt(data, size, at)) file.check();
    at += size;
  };
  put(header.data(), header.size());
  writeData(array, dtype, put);
  file.close();
}

}  // namespace qzrun
