// The one-line summary of an array that qzrun prints when a result is not
// written to a file: class, dimensions, the first elements in storage order.
#ifndef QZRUN_SUMMARY_H
#define QZRUN_SUMMARY_H

#include <cstddef>
#include <string>

#include "qzembed/embedding.h"

namespace qzrun {

// How many elements a summary shows before it elides the rest.
constexpr std::size_t summaryElements = 10;

// "uint16 2x3: 1 4 2 5 3 6", "double complex 1x2: 1+2i 3-0.5i",
// "single 1x20: 0 1 2 3 4 5 6 7 8 9 ...", "double 0x0".
std::string summarize(const qzArray* array);

// "2x3x4"
std::string dimsText(const qzArray* array);

}  // namespace qzrun

#endif  // QZRUN_SUMMARY_H
