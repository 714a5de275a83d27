// The entry frame the lookup-table modules share: argument count, complex
// warning, the result, the shape and class of the image, then the
// mapping through the module's tables. A module's zubFunction calls
// runFrame<M>, with M describing the module as lookuptable.h lays out.
#ifndef LUT_FRAME_H
#define LUT_FRAME_H

#include <array>
#include <cstdint>
#include <type_traits>

#include "host/zub.h"
#include "lut/lookuptable.h"
#include "lut/messages.h"

namespace lut {

static_assert(std::is_same_v<qzSize, qzSize32>,
              "the lookup-table modules take sizes in the 32-bit signed width (QZ_SIZES_32)");

// The count of input arguments, then the image's imaginary part, which is
// ignored from here on. inputs[0] is read only once the count allows it.
template <class M>
void checkArguments(int numInputs, const qzArray* const inputs[]) {
  if (numInputs < M::numInputs) zubErrMsgTxt(messages::tooFewInputs);
  if (numInputs > M::numInputs) zubErrMsgTxt(messages::tooManyInputs);
  if (qzIsComplex(inputs[0])) zubWarnMsgTxt(messages::complexImage);
}

// A parameter's values for channels 0, 1 and 2, from argument number (its
// place among the inputs, from 1), which must be a real double row of three;
// message names it, its word "k" standing for the number (messages.h).
inline void readTriple(const qzArray* argument, const char* message, int number,
                       std::array<double, 3>& channels) {
  const bool triple = qzIsDouble(argument) && !qzIsComplex(argument) && qzGetN(argument) == 3 &&
                      qzGetM(argument) == 1;
  if (!triple) zubErrMsgTxt(messages::numbered(message, number).text);
  const double* values = static_cast<const double*>(qzGetData(argument));
  for (int ch = 0; ch < 3; ++ch) channels[ch] = values[ch];
}

// The steps of every call, in the order a user meets their messages.
template <class M>
void runFrame(qzArray* resultSlots[], int numInputs, const qzArray* inputs[]) {
  checkArguments<M>(numInputs, inputs);
  const qzArray* image = inputs[0];

  // The result goes to the host before anything else is looked at, so it is
  // the host's whatever happens next. Where the call can only end with every
  // element mapped or with an error (a uint16 image of a shape the tables
  // cover: three planes make the three runs the whole count), it is created
  // uninitialised: zero-filling memory that the mapping then overwrites cost
  // a fifth of a call. Every other call can hand back the zero-filled result.
  const qzSize32 ndim = qzGetNumberOfDimensions(image);
  const qzSize32* dims = qzGetDimensions(image);
  // Two dimensions, or exactly three planes, so that the channels are the planes.
  const bool planes = ndim == 3;
  const bool mappable = ndim == 2 || (planes && dims[2] == 3);
  const bool everyElementWritten = mappable && qzIsUint16(image);
  qzArray* result = everyElementWritten
                        ? qzCreateUninitNumericArray(ndim, dims, qzUINT16_CLASS, qzREAL)
                        : qzCreateNumericArray(ndim, dims, qzUINT16_CLASS, qzREAL);
  resultSlots[0] = result;
  std::uint16_t* out = static_cast<std::uint16_t*>(qzGetData(result));

  if (!mappable) zubErrMsgTxt(messages::imageShape);

  Scalars<M::numParams> p{};
  Triples<M::numParams> t{};
  if (planes) {
    M::readTriples(inputs, t);
  } else {
    M::readScalars(inputs, p);
  }
  // The parameters are judged before the image's class.
  if (!qzIsUint16(image)) zubErrMsgTxt(messages::notUint16);

  const qzSize32 count = qzGetNumberOfElements(image);
  const std::uint16_t* in = static_cast<const std::uint16_t*>(qzGetData(image));
  if (planes) {
    applyChannelTables<M>(in, out, count, t);
  } else {
    applyImageTable<M>(in, out, count, p);
  }
}

}  // namespace lut

#endif  // LUT_FRAME_H
