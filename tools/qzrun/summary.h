// The summary of an array that qzrun prints when a result is not written to
// a file: a small matrix in full, row by row, as the host shows it; anything
// larger as class, dimensions, minimum, maximum and the first elements.
#ifndef QZRUN_SUMMARY_H
#define QZRUN_SUMMARY_H

#include <cstddef>
#include <string>

#include "qzembed/embedding.h"

namespace qzrun {

// How many elements a summary shows before it elides the rest.
constexpr std::size_t summaryElements = 10;
// The largest matrix shown in full: this many rows and this many columns.
constexpr qzSize64 fullRows = 10;
constexpr qzSize64 fullColumns = 10;

// Whether the summary shows every element: a 2-D array of at most
// fullRows x fullColumns of a class whose elements are shown.
bool shownInFull(const qzArray* array);

// Without a final line feed:
// "uint16 1x3: 1 2 3" (one row in full);
// "uint16 2x3:\n  1  2  3\n  4  5  6" (rows in full, columns aligned);
// "single 384x512: min 0.5, max 1.25; first 0.5 0.75 ... ..." (larger, and
// any N-D array, elements in storage order); "double 0x0" (empty).
std::string summarize(const qzArray* array);

// "2x3x4"
std::string dimsText(const qzArray* array);

}  // namespace qzrun

#endif  // QZRUN_SUMMARY_H
