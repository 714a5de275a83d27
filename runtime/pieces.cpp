// A call of a module that works element by element, cut into pieces the
// module accepts (below its 32-bit sizes, or smaller where the host wants to
// look up between them), and the pieces' results assembled into one.
#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "qzembed/embedding.h"

namespace qz {

ElementLayout hostLayout(const qzArray* image) {
  const std::vector<qzSize64> dims = dimsOf(image);
  ElementLayout layout;
  layout.positions = dims.size() > 0 ? dims[0] : 1;
  if (dims.size() > 1) layout.positions *= dims[1];
  for (std::size_t i = 2; i < dims.size(); ++i) layout.channels *= dims[i];
  layout.positionStep = 1;
  layout.channelStep = static_cast<std::ptrdiff_t>(layout.positions);
  return layout;
}

namespace {

// Every element of these is written before anyone reads it: zero-filling
// them first would cost a pass over the whole result.
ArrayPtr uninitArray(qzClassID classID, const std::vector<qzSize64>& dims, bool complex) {
  return ArrayPtr(qzCreateUninitNumericArray_w64(dims.size(), dims.data(), classID,
                                                 complex ? qzCOMPLEX : qzREAL));
}

bool sameSize(const std::vector<const qzArray*>& images) {
  for (const qzArray* image : images) {
    if (dimsOf(image) != dimsOf(images[0])) return false;
  }
  return true;
}

// The warnings of a piece after those reported already, each text once.
void addWarnings(std::vector<std::string>& all, std::vector<std::string>& more) {
  for (std::string& text : more) {
    if (std::find(all.begin(), all.end(), text) == all.end()) all.push_back(std::move(text));
  }
}

CallResult failure(const char* identifier, const char* message, std::vector<std::string> warnings) {
  CallResult outcome;
  outcome.identifier = identifier;
  outcome.message = message;
  outcome.warnings = std::move(warnings);
  return outcome;
}

// One image's elements of positions first..first+count: the image's own
// memory where the piece is a run of it, else a copy into the host's layout.
ArrayPtr pieceOf(const qzArray* image, const ElementLayout& layout, qzSize64 first, qzSize64 count,
                 const std::vector<qzSize64>& dims) {
  const qzClassID classID = qzGetClassID(image);
  const std::size_t size = elementSize(classID);
  const auto offset =
      static_cast<std::ptrdiff_t>(first) * layout.positionStep * static_cast<std::ptrdiff_t>(size);
  auto* real = static_cast<char*>(qzGetData(image));
  auto* imag = static_cast<char*>(qzGetImagData(image));
  if (layout.channels == 1 && layout.positionStep == 1 && !layout.hasGaps()) {
    return wrapArray(classID, dims, real + offset, imag != nullptr ? imag + offset : nullptr);
  }
  ArrayPtr piece = uninitArray(classID, dims, imag != nullptr);
  const auto planeStep = static_cast<std::ptrdiff_t>(count);
  copyFromRows(real, layout, first, qzGetData(piece.get()), 1, planeStep, count, size);
  if (imag != nullptr) {
    copyFromRows(imag, layout, first, qzGetImagData(piece.get()), 1, planeStep, count, size);
  }
  return piece;
}

// a * b + c, false where it does not fit in 64 bits.
bool mulAdd(qzSize64 a, qzSize64 b, qzSize64 c, qzSize64& result) {
  qzSize64 product = 0;
  return !__builtin_mul_overflow(a, b, &product) && !__builtin_add_overflow(product, c, &result);
}

// Whether every element a layout names lies inside the image, its steps
// none negative, and a layout with gaps one whose result can be packed.
bool inside(const ElementLayout& layout, const qzArray* image) {
  if (layout.positionStep < 0 || layout.channelStep < 0 || layout.rowStep < 0) return false;
  if (layout.positions == 0 || layout.channels == 0) return true;
  const qzSize64 last = layout.positions - 1;
  const auto step = static_cast<qzSize64>(layout.positionStep);
  qzSize64 farthest = 0;
  bool fits = true;
  if (!layout.hasGaps()) {
    fits = mulAdd(last, step, 0, farthest);
  } else {
    // Rows with gaps are those of interleaved channels, packed in the result.
    if (layout.positionStep != static_cast<std::ptrdiff_t>(layout.channels) ||
        layout.channelStep != 1) {
      return false;
    }
    const qzSize64 row = layout.rowPositions;
    const qzSize64 rows = last / row;
    const auto rowStep = static_cast<qzSize64>(layout.rowStep);
    // The last row's last position, or a whole row's before it.
    qzSize64 inRow = 0;
    fits = mulAdd(last % row, step, 0, inRow) && mulAdd(rows, rowStep, inRow, farthest);
    if (fits && rows > 0) {
      qzSize64 before = 0;
      fits = mulAdd(row - 1, step, 0, inRow) && mulAdd(rows - 1, rowStep, inRow, before);
      farthest = std::max(farthest, before);
    }
  }
  fits = fits &&
         mulAdd(layout.channels - 1, static_cast<qzSize64>(layout.channelStep), farthest, farthest);
  return fits && farthest < qzGetNumberOfElements_w64(image);
}

}  // namespace

namespace {

// One call of the module, under the host's lock for it where it gave one.
CallResult callModule(Module& module, const std::vector<const qzArray*>& inputs, int numResults,
                      const PieceOptions& options) {
  if (options.moduleLock == nullptr) return module.call(inputs, numResults);
  std::lock_guard<std::mutex> alone(*options.moduleLock);
  return module.call(inputs, numResults);
}

CallResult callPieces(Module& module, const std::vector<const qzArray*>& inputs, int numResults,
                      const PieceOptions& options) {
  const auto imageCount = static_cast<std::size_t>(std::max(options.imageCount, 0));
  if (imageCount == 0 || inputs.size() < imageCount ||
      std::any_of(inputs.begin(), inputs.begin() + static_cast<std::ptrdiff_t>(imageCount),
                  [](const qzArray* image) { return image == nullptr; })) {
    return callModule(module, inputs, numResults, options);
  }
  const std::vector<const qzArray*> images(
      inputs.begin(), inputs.begin() + static_cast<std::ptrdiff_t>(imageCount));
  if (!sameSize(images)) return callModule(module, inputs, numResults, options);

  const ElementLayout layout = options.layout ? *options.layout : hostLayout(images[0]);
  if (!std::all_of(images.begin(), images.end(),
                   [&](const qzArray* image) { return inside(layout, image); })) {
    return failure("qz:layout", "The images' layout names elements outside them.", {});
  }
  const qzSize64 limit = sizeLimit32();
  // Whole planes a piece, so a piece of C channels is m x 1 x C.
  if (layout.channels > limit) return callModule(module, inputs, numResults, options);
  qzSize64 perPiece = limit / layout.channels;
  if (options.pieceElements > 0) {
    perPiece = std::min(perPiece, std::max<qzSize64>(options.pieceElements / layout.channels, 1));
  }
  // A result whose images' rows leave gaps has them packed: one row.
  const std::vector<qzSize64> dims =
      layout.hasGaps() ? std::vector<qzSize64>{1, layout.positions * layout.channels}
                       : dimsOf(images[0]);
  const bool fits = std::all_of(dims.begin(), dims.end(), [&](qzSize64 d) { return d <= limit; }) &&
                    layout.positions * layout.channels <= limit;
  if (!options.layout && fits && layout.positions <= perPiece) {
    return callModule(module, inputs, numResults, options);
  }

  std::vector<std::string> warnings;
  ArrayPtr result;
  std::size_t resultSize = 0;
  qzSize64 first = 0;
  do {
    if (first > 0 && options.interrupted && options.interrupted()) {
      return failure("qz:interrupted", "The call was interrupted.", std::move(warnings));
    }
    const qzSize64 count = std::min(perPiece, layout.positions - first);
    std::vector<qzSize64> pieceDims{count, 1};
    if (layout.channels > 1) pieceDims.push_back(layout.channels);
    std::vector<ArrayPtr> pieces;
    std::vector<const qzArray*> pieceInputs(inputs);
    try {
      for (std::size_t i = 0; i < imageCount; ++i) {
        pieces.push_back(pieceOf(images[i], layout, first, count, pieceDims));
        pieceInputs[i] = pieces.back().get();
      }
    } catch (const HostError& error) {
      CallResult outcome = failure("", "", std::move(warnings));
      outcome.identifier = error.identifier();
      outcome.message = error.text();
      return outcome;
    }
    CallResult outcome = callModule(module, pieceInputs, numResults, options);
    addWarnings(warnings, outcome.warnings);
    if (!outcome.ok || !outcome.result) {
      // An error (every piece would meet it: the pieces differ only in their
      // elements), or no result at all.
      outcome.warnings = std::move(warnings);
      return outcome;
    }
    const qzArray* piece = outcome.result.get();
    if (qzGetNumberOfElements_w64(piece) != count * layout.channels) {
      return failure("qz:pieceResult",
                     "The module's result of a piece has another size than the piece.",
                     std::move(warnings));
    }
    const qzClassID classID = qzGetClassID(piece);
    const bool complex = qzIsComplex(piece);
    if (!result) {
      try {
        result = uninitArray(classID, dims, complex);
      } catch (const HostError& error) {
        CallResult failed = failure("", "", std::move(warnings));
        failed.identifier = error.identifier();
        failed.message = error.text();
        return failed;
      }
      resultSize = elementSize(classID);
    } else if (classID != qzGetClassID(result.get()) || complex != qzIsComplex(result.get())) {
      return failure("qz:pieceResult", "The module's results of two pieces differ in class.",
                     std::move(warnings));
    }
    const auto offset = static_cast<std::ptrdiff_t>(first) * layout.positionStep *
                        static_cast<std::ptrdiff_t>(resultSize);
    const auto planeStep = static_cast<std::ptrdiff_t>(count);
    copyElements(qzGetData(piece), 1, planeStep,
                 static_cast<char*>(qzGetData(result.get())) + offset, layout.positionStep,
                 layout.channelStep, count, layout.channels, resultSize);
    if (complex) {
      copyElements(qzGetImagData(piece), 1, planeStep,
                   static_cast<char*>(qzGetImagData(result.get())) + offset, layout.positionStep,
                   layout.channelStep, count, layout.channels, resultSize);
    }
    first += count;
  } while (first < layout.positions);

  CallResult outcome;
  outcome.ok = true;
  outcome.warnings = std::move(warnings);
  outcome.result = std::move(result);
  return outcome;
}

}  // namespace

CallResult callInPieces(Module& module, const std::vector<const qzArray*>& inputs, int numResults,
                        const PieceOptions& options) {
  try {
    return callPieces(module, inputs, numResults, options);
  } catch (const std::bad_alloc&) {
    // As Module::call: both texts fit a string's inline buffer.
    return failure("qz:outOfMemory", "Out of memory.", {});
  }
}

}  // namespace qz
