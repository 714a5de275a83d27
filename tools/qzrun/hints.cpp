// The hints, one rule each: the module and its fixed text select the rule,
// the inputs say whether it applies.
#include "hints.h"

#include <cstdlib>

#include "catalog.h"
#include "npy.h"
#include "summary.h"
#include "usage_error.h"

namespace qzrun {
namespace {

std::string classOf(const qzArray* array) {
  return std::string(qzIsComplex(array) ? "complex " : "") + qz::className(qzGetClassID(array));
}

bool isScalar(const qzArray* array) { return qzGetNumberOfElements_w64(array) == 1; }

bool isLookupModule(const std::string& module) {
  return module == "lutquot" || module == "lutprod" || module == "lutcurve";
}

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

// pixquot divides arrays of one size; a divisor of one number is the usual
// mistake, refused as a class or a size mismatch.
std::string scalarDivisorHint(const RefusedCall& call) {
  const qzArray* dividend = call.inputs[0];
  const std::string dims = dimsText(dividend);
  std::string hint =
      "pixquot divides two arrays of one class and one size, element by element; "
      "input 2 is one number, input 1 is " +
      classOf(dividend) + " " + dims + ".";
  if (const char* dtype = numpyTypeName(dividend)) {
    hint +=
        "\nMake a filled divisor of input 1's size and class, e.g.\n  python3 -c \"import "
        "numpy; numpy.save('divisor.npy', numpy.full(" +
        shapeTuple(dividend) + ", 16, '" + dtype + "'))\"";
  }
  if (qzGetClassID(dividend) == qzUINT16_CLASS) {
    hint += "\nor divide a uint16 image by one number with lutquot: qzrun lutquot " +
            withoutPrefix(call.arguments[0]) + " 16";
  }
  return hint;
}

std::string pixquotHint(const RefusedCall& call) {
  if (call.inputs.size() != 2) return "";
  const bool mismatch = call.identifier == "Fotrel:pixquot:classMismatch" ||
                        call.identifier == "Fotrel:pixquot:sizeMismatch";
  if (mismatch && isScalar(call.inputs[1]) && !isScalar(call.inputs[0])) {
    return scalarDivisorHint(call);
  }
  if (call.identifier == "Fotrel:pixquot:classMismatch") {
    const std::string dividendClass = qz::className(qzGetClassID(call.inputs[0]));
    return "input 1 is " + classOf(call.inputs[0]) + ", input 2 is " + classOf(call.inputs[1]) +
           ": give both one class, e.g. " + dividendClass + ":" + withoutPrefix(call.arguments[1]);
  }
  return "";
}

// The lookup-table modules take uint16 images and real double parameters.
std::string lookupHint(const RefusedCall& call) {
  if (call.message == "\nUses only uint16 for now!!!\n " && !call.inputs.empty() &&
      !qzIsUint16(call.inputs[0])) {
    return "input 1 is " + classOf(call.inputs[0]) +
           "; these modules map uint16 images: use uint16:" + withoutPrefix(call.arguments[0]) +
           " to convert";
  }
  // "Input Arg K must be ...": K names the parameter the module refused.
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
  const ModuleInfo* info = findModuleInfo(call.module);
  if (info == nullptr) return "";
  const bool countError = call.identifier == "Fotrel:pixratio:tooFewInputs" ||
                          call.identifier == "Fotrel:pixratio:tooManyInputs" ||
                          call.message == "Too few input arguments." ||
                          call.message == "Too many input arguments.";
  if (countError) return "usage: " + usageLine(*info);
  if (call.module == "pixquot") return pixquotHint(call);
  if (isLookupModule(call.module)) return lookupHint(call);
  return "";
}

}  // namespace qzrun
