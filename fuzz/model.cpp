// The reference model: each module's checks top to bottom, first failure
// wins, then its arithmetic element by element, straight from the rules and
// with no attempt at speed.
#include "model.h"

#include <array>

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace model {
namespace {

// Builds the outcome of a call that must fail: ok keeps its default of false, and the class, dims
// and element lists stay unset, since compare() stops before them when no success is expected.
// Warnings are passed in because a call may warn first and fail afterwards.
Expected error(std::string identifier, std::string message, std::vector<std::string> warnings) {
  Expected e;
  e.identifier = std::move(identifier);
  e.message = std::move(message);
  e.warnings = std::move(warnings);
  return e;
}

// Widens an element's bytes to 64 bits. The zeroed start matters for types shorter than eight
// bytes: the unused bytes stay zero, just as compare() leaves them when it copies an element out
// of a result.
template <typename T>
std::uint64_t bitsOf(T value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof value);
  return bits;
}

template <typename T>
T elementOf(const qzArray* array, qzSize64 i) {
  return static_cast<const T*>(qzGetData(array))[i];
}

// ---- pixquot -----------------------------------------------------------

// The quotient of two integers rounded half away from zero and clamped to
// T, with the zero-divisor rule; by the steps: double quotient, bounds on
// the unrounded value, then q +- 0.5 truncated.
template <typename T>
T divideAway(T a, T b) {
  constexpr double high = static_cast<double>(std::numeric_limits<T>::max());
  constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
  // Settled before the division, as the double quotient would be infinite or NaN and could not be
  // cast to an integer. 0/0 gives 0, 7/0 the type's maximum and -7/0 its minimum.
  if (b == 0)
    return a == 0 ? T(0) : a > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  const double q = static_cast<double>(a) / static_cast<double>(b);
  // For signed types the minimum divided by -1 lands here: int8 -128 / -1 is 128, which becomes
  // 127.
  if (q > high) return std::numeric_limits<T>::max();
  if (q < low) return std::numeric_limits<T>::min();
  // Moving half a unit away from zero before truncating takes ties outward: -5 / 2 is -2.5, then
  // -3.0, so -3, and 5 / 2 gives 3.
  if (q < 0) return static_cast<T>(std::trunc(q - 0.5));
  if (q > 0) return static_cast<T>(std::trunc(q + 0.5));
  return T(0);
}

// The same quotient with a tie rounded to even, as the wrapper's image
// functions may do.
template <typename T>
T divideEven(T a, T b) {
  // Only ties differ between the two roundings, so the zero-divisor rule is taken from divideAway.
  if (b == 0) return divideAway(a, b);
  const double q = static_cast<double>(a) / static_cast<double>(b);
  // nearbyint follows the current rounding mode, so ties go to even only under the default one: 5
  // / 2 is 2.5 and gives 2, where divideAway gives 3.
  const double r = std::nearbyint(q);
  const double high = static_cast<double>(std::numeric_limits<T>::max());
  const double low = static_cast<double>(std::numeric_limits<T>::min());
  return static_cast<T>(std::min(high, std::max(low, r)));
}

// Records two allowed values per element. Without tiesToEven both are the same, so compare() then
// accepts a single answer.
template <typename T>
void divideIntegers(const qzArray* a, const qzArray* b, bool tiesToEven, Expected& e) {
  for (qzSize64 i = 0; i < qzGetNumberOfElements_w64(a); ++i) {
    const T x = elementOf<T>(a, i);
    const T y = elementOf<T>(b, i);
    e.first.push_back(bitsOf(divideAway(x, y)));
    e.second.push_back(bitsOf(tiesToEven ? divideEven(x, y) : divideAway(x, y)));
  }
}

// Divides in double and narrows to Out once at the end. Zero divisors need no branch, because IEEE
// division yields an infinity or NaN. The values are kept as bits, so 0 and -0 count as different
// results.
template <typename In, typename Out>
void divideFloating(const qzArray* a, const qzArray* b, Expected& e) {
  for (qzSize64 i = 0; i < qzGetNumberOfElements_w64(a); ++i) {
    const double q =
        static_cast<double>(elementOf<In>(a, i)) / static_cast<double>(elementOf<In>(b, i));
    e.first.push_back(bitsOf(static_cast<Out>(q)));
    e.second.push_back(e.first.back());
  }
}

// The order of the checks decides which error is expected when several apply: count, then class,
// then size, and the supported class last.
Expected expectPixquot(const std::vector<const qzArray*>& inputs, bool accelerated) {
  if (inputs.size() < 2) return error("Fotrel:pixratio:tooFewInputs", "Too few inputs.", {});
  if (inputs.size() > 2) return error("Fotrel:pixratio:tooManyInputs", "Too many inputs.", {});
  const qzArray* dividend = inputs[0];
  const qzArray* divisor = inputs[1];
  const qzClassID classID = qzGetClassID(dividend);
  if (qzGetClassID(divisor) != classID) {
    return error("Fotrel:pixquot:classMismatch",
                 "Input argument 2 must have the class of input argument 1.", {});
  }
  if (qz::dimsOf(divisor) != qz::dimsOf(dividend)) {
    return error("Fotrel:pixquot:sizeMismatch",
                 "Input argument 2 must have the size of input argument 1.", {});
  }
  std::vector<std::string> warnings;
  // One warning covers both inputs, even if both are complex.
  if (qzIsComplex(dividend) || qzIsComplex(divisor)) {
    warnings.push_back("Ignoring imaginary part of input.");
  }
  Expected e;
  e.ok = true;
  e.warnings = warnings;
  // Logical inputs give double, since 1/0 and 0/0 must be able to come out as infinity and NaN.
  e.resultClass = classID == qzLOGICAL_CLASS ? qzDOUBLE_CLASS : classID;
  e.dims = qz::dimsOf(dividend);
  switch (classID) {
    case qzLOGICAL_CLASS: divideFloating<std::uint8_t, double>(dividend, divisor, e); break;
    case qzDOUBLE_CLASS: divideFloating<double, double>(dividend, divisor, e); break;
    case qzSINGLE_CLASS: divideFloating<float, float>(dividend, divisor, e); break;
    case qzINT8_CLASS: divideIntegers<std::int8_t>(dividend, divisor, false, e); break;
    // Only uint8, int16 and uint16 pass the accelerated flag on; the other integer classes must
    // round ties away from zero in either case.
    case qzUINT8_CLASS: divideIntegers<std::uint8_t>(dividend, divisor, accelerated, e); break;
    case qzINT16_CLASS: divideIntegers<std::int16_t>(dividend, divisor, accelerated, e); break;
    case qzUINT16_CLASS: divideIntegers<std::uint16_t>(dividend, divisor, accelerated, e); break;
    case qzINT32_CLASS: divideIntegers<std::int32_t>(dividend, divisor, false, e); break;
    case qzUINT32_CLASS: divideIntegers<std::uint32_t>(dividend, divisor, false, e); break;
    // Char and the 64-bit integers end here. The complex warning has been recorded by then, so it
    // accompanies the error.
    default: return error("Fotrel:pixquot:unsuppDataType", "Unsupported data type.", warnings);
  }
  return e;
}

// ---- the lookup-table modules ------------------------------------------

std::uint16_t scaleEntry(bool divide, double v, double factor) {
  const double q = divide ? v / factor : v * factor;
  const double x = q + 0.5;
  // NaN, as from 0 / 0, has to be caught first: both range tests below are false for it, and
  // casting it to an integer is undefined. The range tests then take the infinities, so 5 / 0
  // gives 65535.
  if (std::isnan(x)) return 0;
  const double t = std::trunc(x);
  if (t >= 65535) return 65535;
  if (t <= 0) return 0;
  return static_cast<std::uint16_t>(t);
}

// Clamps v to the input range, maps it to 0..1, applies the power and stretches it to the output
// range. With limits 1000, 2000, 0, 1000 and gamma 2, v = 1500 gives t = 0.5, q = 0.25 and the
// entry 250. The last step truncates without adding a half, unlike scaleEntry.
std::uint16_t curveEntry(double v, const std::array<double, 5>& p) {
  const double inputLow = p[0], inputHigh = p[1], outputLow = p[2], outputHigh = p[3];
  const double gamma = p[4];
  const double inRange = inputHigh - inputLow;
  const double outRange = outputHigh - outputLow;
  double x = v;
  // Written as a negation so that a NaN inputLow also takes this branch and carries NaN into x.
  if (!(v >= inputLow)) {
    x = inputLow;
  } else if (v > inputHigh) {
    x = inputHigh;
  }
  // Equal input limits make this 0 / 0. The NaN passes through pow and ends as entry 0, except
  // when gamma is 0, for which pow returns 1.
  const double t = (x - inputLow) / inRange;
  const double q = std::pow(t, gamma);
  const double product = q * outRange;
  const double y = product + outputLow;
  // Saturated like the scaling modules' entries, never wrapped: 70000 is
  // 65535, -10 is 0, and so are the infinities by their sign; NaN is 0.
  if (std::isnan(y) || y <= 0) return 0;
  if (y >= 65535) return 65535;
  return static_cast<std::uint16_t>(std::trunc(y));
}

// The scaling modules use only key[0]; the curve uses all five values. Pixquot never gets here, as
// expect() sends it elsewhere.
std::uint16_t entryOf(Module module, std::uint16_t v, const std::array<double, 5>& key) {
  switch (module) {
    case Module::lutquot: return scaleEntry(true, v, key[0]);
    case Module::lutprod: return scaleEntry(false, v, key[0]);
    default: return curveEntry(v, key);
  }
}

qzSize64 rowsOf(const qzArray* a) { return qz::dimsOf(a)[0]; }
// Multiplies every dimension after the first, so a 1 x 1 x 3 array counts as one row of three
// columns and passes the plane check in expectLookup.
qzSize64 columnsOf(const qzArray* a) {
  const std::vector<qzSize64> dims = qz::dimsOf(a);
  qzSize64 columns = 1;
  for (std::size_t i = 1; i < dims.size(); ++i) columns *= dims[i];
  return columns;
}
// An empty parameter counts as 0, so an empty factor makes lutquot divide by zero.
double firstOf(const qzArray* a) {
  return qzGetNumberOfElements_w64(a) == 0 ? 0.0 : elementOf<double>(a, 0);
}

// A table serves a call only when it was built from the very same values
// (signed zeros and NaN by identity), so the cache never changes a result:
// every entry is the formula's for the call's own values.
Expected expectLookup(Module module, const std::vector<const qzArray*>& inputs) {
  const bool curve = module == Module::lutcurve;
  const std::size_t numInputs = curve ? 6 : 2;
  const int numParams = curve ? 5 : 1;
  if (inputs.size() < numInputs) return error("", "Too few input arguments.", {});
  if (inputs.size() > numInputs) return error("", "Too many input arguments.", {});
  const qzArray* image = inputs[0];
  std::vector<std::string> warnings;
  if (qzIsComplex(image)) warnings.push_back("Ignoring imaginary part of input.");

  const std::vector<qzSize64> dims = qz::dimsOf(image);
  // Exactly three dimensions with a third extent of 3; this choice also decides what shape the
  // parameters must have.
  const bool planes = dims.size() == 3 && dims[2] == 3;
  if (dims.size() != 2 && !planes) {
    return error("", "Input Arg 1 must be a 2-D array or an M x N x 3 array.", warnings);
  }
  std::array<double, 5> p{};
  std::array<std::array<double, 5>, 3> t{};
  for (int j = 0; j < numParams; ++j) {
    const qzArray* argument = inputs[j + 1];
    // inputs is indexed from 0 but messages count arguments from 1, so j = 0 reads inputs[1] and
    // reports "Input Arg 2".
    const std::string number = std::to_string(j + 2);
    if (planes) {
      // Reading three doubles below is valid only because class and both extents are checked here.
      const bool ok = qzGetClassID(argument) == qzDOUBLE_CLASS && !qzIsComplex(argument) &&
                      columnsOf(argument) == 3 && rowsOf(argument) == 1;
      if (!ok) return error("", "Input Arg " + number + " must be a 1 x 3 array.", warnings);
      for (int ch = 0; ch < 3; ++ch) t[ch][j] = elementOf<double>(argument, ch);
    } else {
      bool ok = qzGetClassID(argument) == qzDOUBLE_CLASS && !qzIsComplex(argument);
      // Only the scaling modules require a single row. A longer row is accepted and its first
      // element used; the curve accepts any shape despite its message.
      if (!curve) ok = ok && rowsOf(argument) == 1;
      if (!ok) {
        return error("",
                     curve ? "Input Arg " + number + " must be a scalar."
                           : std::string("Input Arg 2 must be a row vector."),
                     warnings);
      }
      p[j] = firstOf(argument);
    }
  }
  // Comes after the parameter loop, so a bad parameter is reported ahead of a wrong image class.
  if (qzGetClassID(image) != qzUINT16_CLASS) {
    return error("", "\nUses only uint16 for now!!!\n ", warnings);
  }

  Expected e;
  e.ok = true;
  e.warnings = warnings;
  e.resultClass = qzUINT16_CLASS;
  e.dims = dims;
  const qzSize64 count = qzGetNumberOfElements_w64(image);
  std::vector<std::uint16_t> out(count, 0);
  if (planes) {
    const qzSize64 n = count / 3;
    for (qzSize64 i = 0; i < 3 * n; ++i) {
      // Planes lie one after another, n elements each, so i / n picks the plane's key: in a 2 x 2
      // x 3 image n is 4 and element 5 belongs to plane 1. An empty image skips the loop, so n = 0
      // never divides.
      out[i] = entryOf(module, elementOf<std::uint16_t>(image, i), t[i / n]);
    }
  } else {
    for (qzSize64 i = 0; i < count; ++i) {
      out[i] = entryOf(module, elementOf<std::uint16_t>(image, i), p);
    }
  }
  for (const std::uint16_t value : out) {
    // The plain widened value matches the bytes compare() copies on a little-endian host.
    e.first.push_back(value);
    e.second.push_back(value);
  }
  return e;
}

// Parts must be strings or C strings; a number has to go through std::to_string, since += would
// append it as one character.
template <typename... T>
std::string join(const T&... parts) {
  std::string text;
  ((text += parts), ...);
  return text;
}

}  // namespace

// The fuzzer also builds the modules' file names from these strings, so they must match the built
// libraries.
const char* nameOf(Module module) {
  switch (module) {
    case Module::pixquot: return "pixquot";
    case Module::lutquot: return "lutquot";
    case Module::lutprod: return "lutprod";
    default: return "lutcurve";
  }
}

Expected expect(Module module, const std::vector<const qzArray*>& inputs, bool accelerated) {
  if (module == Module::pixquot) return expectPixquot(inputs, accelerated);
  return expectLookup(module, inputs);
}

// Reports the first difference only, going from the call's status to its elements, because each
// later check relies on the earlier ones.
std::string compare(const Expected& expected, const qz::CallResult& outcome) {
  if (outcome.ok != expected.ok) {
    return join("ok is ", outcome.ok ? "true" : "false", " (", outcome.identifier, " ",
                outcome.message, "), expected ", expected.ok ? "true" : "false", " (",
                expected.identifier, " ", expected.message, ")");
  }
  if (outcome.identifier != expected.identifier || outcome.message != expected.message) {
    return join("error [", outcome.identifier, "] '", outcome.message, "', expected [",
                expected.identifier, "] '", expected.message, "'");
  }
  // Texts and order are compared, but only counts are reported; equal counts in the message mean
  // that the wording or order differs.
  if (outcome.warnings != expected.warnings) {
    return join(std::to_string(outcome.warnings.size()), " warnings, expected ",
                std::to_string(expected.warnings.size()));
  }
  if (!expected.ok) {
    return outcome.result ? "a failed call handed back a result" : "";
  }
  const qzArray* result = outcome.result.get();
  if (result == nullptr) return "a call that succeeded handed back no result";
  if (qzGetClassID(result) != expected.resultClass) {
    return join("result class ", qz::className(qzGetClassID(result)), ", expected ",
                qz::className(expected.resultClass));
  }
  if (qzIsComplex(result)) return "the result is complex";
  if (qz::dimsOf(result) != expected.dims) return "the result's dimensions differ";
  // Class and dims already agree here, so this size and the length of expected.first fit the
  // result's data.
  const std::size_t size = qzGetElementSize(result);
  for (std::size_t i = 0; i < expected.first.size(); ++i) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, static_cast<const char*>(qzGetData(result)) + i * size, size);
    if (bits != expected.first[i] && bits != expected.second[i]) {
      return join("element ", std::to_string(i), " has bits ", std::to_string(bits), ", expected ",
                  std::to_string(expected.first[i]));
    }
  }
  return "";
}

}  // namespace model
