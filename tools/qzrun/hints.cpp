// The hints, one rule each: the catalog row's message that the module passed
// selects the rule, the inputs say whether it applies.
#include "hints.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "catalog/catalog.h"
#include "elementtype.h"
#include "npy.h"
#include "summary.h"
#include "usage_error.h"

namespace qzrun {
namespace {

std::string classOf(const qzArray* array) {
  return std::string(qzIsComplex(array) ? "complex " : "") + qz::className(qzGetClassID(array));
}

bool isScalar(const qzArray* array) { return qzGetNumberOfElements_w64(array) == 1; }

// The argument without a class prefix ("raw.png" of "single:raw.png"),
// quoted for a shell when it needs to be; a long one is cut as messages cut
// every word.
std::string withoutPrefix(const std::string& argument) {
  const std::size_t colon = argument.find(':');
  const std::string text = colon == std::string::npos ? argument : argument.substr(colon + 1);
  const bool plain = text.find_first_not_of(
                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                         "0123456789_./+-=") == std::string::npos;
  return plain && text.size() <= quotedMost ? text : quotedPart(text);
}

std::string shapeTuple(const qzArray* array) {
  std::string text = "(";
  const std::vector<qzSize64> dims = qz::dimsOf(array);
  for (std::size_t i = 0; i < dims.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(dims[i]);
  }
  return text + ")";
}

// The value of a one-element array as a user would type it back: the
// shortest text that reads as the same value of its class.
std::string numberText(const qzArray* array) {
  const double value = qzGetScalar(array);
  const bool single = qzGetClassID(array) == qzSINGLE_CLASS;
  char text[32];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, value);
    const double back = std::strtod(text, nullptr);
    if (single ? static_cast<float>(back) == static_cast<float>(value) : back == value) break;
  }
  return text;
}

// A divisor of one number is the usual mistake, refused as a class or a
// size mismatch: the recipes repeat the number given.
std::string scalarDivisorHint(const RefusedCall& call) {
  const qzArray* dividend = call.inputs[0];
  const std::string dims = dimsText(dividend);
  const std::string value = numberText(call.inputs[1]);
  std::string hint = call.module +
                     " divides two arrays of one class and one size, element by element; "
                     "input 2 is one number, input 1 is " +
                     classOf(dividend) + " " + dims + ".";
  if (const char* dtype = numpyTypeName(dividend)) {
    hint += "\nMake a filled divisor of input 1's size and class, e.g.\n  " QZRUN_NUMPY_PYTHON
            " -c \"import numpy; numpy.save('divisor.npy', numpy.full(" +
            shapeTuple(dividend) + ", " + value + ", '" + dtype + "'))\"";
  }
  if (qzGetClassID(dividend) == qzUINT16_CLASS) {
    hint += "\nor divide a uint16 image by one number with lutquot: qzrun lutquot " +
            withoutPrefix(call.arguments[0]) + " " + value;
  }
  return hint;
}

// Whether every value of class from is a value of class to: conversions a
// hint may suggest, since they lose nothing.
bool holdsExactly(qzClassID to, qzClassID from) {
  if (to == from || from == qzLOGICAL_CLASS) return true;
  if (to == qzDOUBLE_CLASS) return from != qzINT64_CLASS && from != qzUINT64_CLASS;
  if (to == qzSINGLE_CLASS) {
    return from == qzINT8_CLASS || from == qzUINT8_CLASS || from == qzINT16_CLASS ||
           from == qzUINT16_CLASS;
  }
  bool held = false;
  visitElementType(to, [&](auto target) {
    using To = decltype(target);
    if constexpr (std::is_integral_v<To>) {
      visitElementType(from, [&](auto source) {
        using From = decltype(source);
        if constexpr (std::is_integral_v<From>) {
          // Every minimum fits a 64-bit signed integer, every maximum a
          // 64-bit unsigned one.
          held = static_cast<std::int64_t>(std::numeric_limits<From>::min()) >=
                     static_cast<std::int64_t>(std::numeric_limits<To>::min()) &&
                 static_cast<std::uint64_t>(std::numeric_limits<From>::max()) <=
                     static_cast<std::uint64_t>(std::numeric_limits<To>::max());
        }
      });
    }
  });
  return held && from != qzCHAR_CLASS && to != qzCHAR_CLASS;
}

// Two classes given to a module that takes one: the first class, from the
// narrowest up, that holds every value of both, and the inputs to convert
// to it. A floating class is chosen over an integer one that would round.
std::string sameClassHint(const RefusedCall& call) {
  const qzClassID first = qzGetClassID(call.inputs[0]);
  const qzClassID second = qzGetClassID(call.inputs[1]);
  const std::string both = "input 1 is " + classOf(call.inputs[0]) + ", input 2 is " +
                           classOf(call.inputs[1]) + ": give both one class";
  for (const qzClassID common : {qzINT8_CLASS, qzUINT8_CLASS, qzINT16_CLASS, qzUINT16_CLASS,
                                 qzINT32_CLASS, qzUINT32_CLASS, qzSINGLE_CLASS, qzDOUBLE_CLASS}) {
    if (!holdsExactly(common, first) || !holdsExactly(common, second)) continue;
    const std::string name = qz::className(common);
    std::string converted;
    for (std::size_t i = 0; i < 2; ++i) {
      if (qzGetClassID(call.inputs[i]) == common) continue;
      converted += (converted.empty() ? "" : " and ") + name + ":" +
                   withoutPrefix(call.arguments[i]) + " for input " + std::to_string(i + 1);
    }
    return both + " that holds every value of each: " + converted;
  }
  return both + ".";
}

std::string divisorHint(const RefusedCall& call) {
  if (call.inputs.size() != 2) return "";
  if (isScalar(call.inputs[1]) && !isScalar(call.inputs[0])) return scalarDivisorHint(call);
  if (qzGetClassID(call.inputs[0]) != qzGetClassID(call.inputs[1])) return sameClassHint(call);
  return "";
}

// Whether every element of the array is a uint16 value, so that uint16:
// converts it without change.
bool holdsUint16Values(const qzArray* array) {
  if (qzIsComplex(array)) return false;
  bool exact = true;
  const bool known = visitElementType(qzGetClassID(array), [&](auto type) {
    using T = decltype(type);
    const T* data = qz::dataOf<T>(array);
    const qzSize64 count = qzGetNumberOfElements_w64(array);
    for (qzSize64 i = 0; i < count && exact; ++i) {
      const double value = static_cast<double>(data[i]);
      exact = value >= 0 && value <= 65535 && std::floor(value) == value &&
              static_cast<T>(value) == data[i];
    }
  });
  return known && exact && qzGetClassID(array) != qzCHAR_CLASS;
}

// The lookup-table modules map uint16 images: a conversion is suggested
// only where it changes no value; otherwise the hint says what it would do.
std::string uint16ImageHint(const RefusedCall& call) {
  if (call.inputs.empty() || qzIsUint16(call.inputs[0])) return "";
  const std::string given = "input 1 is " + classOf(call.inputs[0]);
  const std::string file = withoutPrefix(call.arguments[0]);
  if (holdsUint16Values(call.inputs[0])) {
    return given + "; these modules map uint16 images: use uint16:" + file + " to convert";
  }
  return given +
         " with values that are not all whole numbers in 0..65535; these modules map "
         "uint16 images, and uint16:" +
         file +
         " would round them half away from zero and saturate them to 0..65535: scale them "
         "to that range first";
}

// "Input Arg K must be ...": K names the parameter the module refused.
std::string parameterHint(const RefusedCall& call) {
  const std::string prefix = "Input Arg ";
  if (call.message.rfind(prefix, 0) != 0) return "";
  const std::size_t k = static_cast<std::size_t>(std::atoi(call.message.c_str() + prefix.size()));
  if (k < 2 || k > call.inputs.size()) return "";
  const qzArray* parameter = call.inputs[k - 1];
  const std::string which = "input " + std::to_string(k);
  if (!qzIsDouble(parameter) || qzIsComplex(parameter)) {
    return which + " is " + classOf(parameter) +
           "; parameters are real double: write the number without a class prefix";
  }
  if (call.message.find("1 x 3") != std::string::npos) {
    return which + " is " + dimsText(parameter) +
           "; an H x W x 3 image takes one value per channel: [r g b]";
  }
  if (call.message.find("row vector") != std::string::npos) {
    return which + " is " + dimsText(parameter) + "; an H x W image takes one number (or a row)";
  }
  return "";
}

}  // namespace

std::string hintFor(const RefusedCall& call) {
  const fotrel::ModuleInfo* info = fotrel::findModuleInfo(call.module);
  if (info == nullptr) return "";
  const fotrel::MessageInfo* message = fotrel::findMessage(*info, call.identifier, call.message);
  if (message == nullptr) return "";
  switch (message->hint) {
    case fotrel::Hint::none: return "";
    case fotrel::Hint::usage: return "usage: " + fotrel::usageLine(*info);
    case fotrel::Hint::divisor: return divisorHint(call);
    case fotrel::Hint::uint16Image: return uint16ImageHint(call);
    case fotrel::Hint::realParameter: return parameterHint(call);
  }
  return "";
}

}  // namespace qzrun
