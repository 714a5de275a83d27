// Row-major (C order: last index fastest) data and the host's column-major
// order (first index fastest), for whole arrays and for runs of rows along
// the first axis, so that image strips and .npy data are reordered straight
// into or out of an array without an intermediate copy.
#ifndef QZRUN_LAYOUT_H
#define QZRUN_LAYOUT_H

#include <cstddef>
#include <functional>
#include <vector>

#include "host/qz.h"

namespace qzrun {

// An element of Size bytes with no alignment, since the data of a file may
// start anywhere; copying it is one move, not a call.
template <std::size_t Size>
struct Item {
  unsigned char bytes[Size];
};

// Element [i0, i1, ..., in] of a row-major array of the given shape is
// element i0 + d0*(i1 + d1*(... + dn-1*in)) of the column-major one. rows
// holds rowCount consecutive rows of the row-major array, starting at row
// firstRow of axis 0, each of (d1*...*dn) elements; scatterRows puts them
// where they belong in the whole column-major array, gatherRows takes them
// out of it. An empty shape is one element; elementSize is any size in bytes.
// A large run is moved on qzrun's worker threads. alongside, when given, is
// one more task done while the rows move, on one of the threads (reading
// the next piece of a file, writing the last one): it must only move
// bytes, like the workers, and keep any failure for the caller to see.
void scatterRows(const void* rows, void* array, const std::vector<qzSize64>& shape,
                 std::size_t elementSize, qzSize64 firstRow, qzSize64 rowCount,
                 const std::function<void()>& alongside = nullptr);
void gatherRows(const void* array, void* rows, const std::vector<qzSize64>& shape,
                std::size_t elementSize, qzSize64 firstRow, qzSize64 rowCount,
                const std::function<void()>& alongside = nullptr);

// workers::runOnHost on the program's own pool, for the moves the image
// readers and writers make beside these (deflate and TIFF bands). They may
// be loaded from a plugin, whose own copy of the inline pool would start a
// second set of threads beside the program's: they take the program's
// through this one definition in it.
void runOnHostThreads(std::size_t parts, const std::function<void(std::size_t)>& work);

// The whole array at once.
void columnMajorFromRowMajor(const void* from, void* to, const std::vector<qzSize64>& shape,
                             std::size_t elementSize);
void rowMajorFromColumnMajor(const void* from, void* to, const std::vector<qzSize64>& shape,
                             std::size_t elementSize);

}  // namespace qzrun

#endif  // QZRUN_LAYOUT_H
