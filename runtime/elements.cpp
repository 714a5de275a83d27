// Element copies between layouts (planes, interleaved channels), the
// gathering and scattering of a call cut into pieces, on the host's worker
// threads.
#include <algorithm>
#include <cstdint>

#include "qzembed/embedding.h"
#include "workers/pool.h"

namespace qz {

namespace {

// Below this many elements a copy stays on the calling thread: waking the
// workers costs more than they save.
constexpr std::uint64_t copyPartElements = std::uint64_t{1} << 16;

struct Steps {
  std::ptrdiff_t position;
  std::ptrdiff_t channel;
};

// One loop per channel, the steps read once: the general case, for any
// steps (a piece of planes out of a strided view, a channel axis that is
// neither interleaved nor planes).
template <typename T>
void copyRange(const T* __restrict from, Steps f, T* __restrict to, Steps t, std::uint64_t first,
               std::uint64_t count, qzSize64 channels) {
  for (qzSize64 c = 0; c < channels; ++c) {
    const T* source = from + static_cast<std::ptrdiff_t>(c) * f.channel +
                      static_cast<std::ptrdiff_t>(first) * f.position;
    T* target = to + static_cast<std::ptrdiff_t>(c) * t.channel +
                static_cast<std::ptrdiff_t>(first) * t.position;
    const std::ptrdiff_t fs = f.position;
    const std::ptrdiff_t ts = t.position;
    for (std::uint64_t i = 0; i < count; ++i) {
      target[static_cast<std::ptrdiff_t>(i) * ts] = source[static_cast<std::ptrdiff_t>(i) * fs];
    }
  }
}

// Interleaved channels to planes and back, the two copies of every call of
// an interleaved (H, W, C) image: with the channel count and the unit steps
// known to the compiler, and one pointer a plane, each position's channels
// are one run read (or written) once and the loop becomes shuffles, where
// the general loop reads the interleaved run once a channel, an element at
// a time.
template <typename T, unsigned C>
inline __attribute__((always_inline)) void planesFromInterleaved(const T* __restrict from,
                                                                 T* __restrict p0, T* __restrict p1,
                                                                 T* __restrict p2, T* __restrict p3,
                                                                 std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    p0[i] = from[i * C];
    p1[i] = from[i * C + 1];
    if constexpr (C > 2) p2[i] = from[i * C + 2];
    if constexpr (C > 3) p3[i] = from[i * C + 3];
  }
}

template <typename T, unsigned C>
inline __attribute__((always_inline)) void interleavedFromPlanes(
    const T* __restrict p0, const T* __restrict p1, const T* __restrict p2, const T* __restrict p3,
    T* __restrict to, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    to[i * C] = p0[i];
    to[i * C + 1] = p1[i];
    if constexpr (C > 2) to[i * C + 2] = p2[i];
    if constexpr (C > 3) to[i * C + 3] = p3[i];
  }
}

// The channel counts with a loop of their own: RGB, and two and four.
constexpr qzSize64 fewestInterleaved = 2;
constexpr qzSize64 mostInterleaved = 4;

template <typename T>
inline __attribute__((always_inline)) void toPlanesOf(const void* interleaved, void* planes,
                                                      std::ptrdiff_t plane, std::uint64_t count,
                                                      qzSize64 channels) {
  const auto* from = static_cast<const T*>(interleaved);
  T* p = static_cast<T*>(planes);
  switch (channels) {
    case 2: return planesFromInterleaved<T, 2>(from, p, p + plane, nullptr, nullptr, count);
    case 3: return planesFromInterleaved<T, 3>(from, p, p + plane, p + 2 * plane, nullptr, count);
    default:
      return planesFromInterleaved<T, 4>(from, p, p + plane, p + 2 * plane, p + 3 * plane, count);
  }
}

template <typename T>
inline __attribute__((always_inline)) void toInterleavedOf(const void* planes, std::ptrdiff_t plane,
                                                           void* interleaved, std::uint64_t count,
                                                           qzSize64 channels) {
  const T* p = static_cast<const T*>(planes);
  auto* to = static_cast<T*>(interleaved);
  switch (channels) {
    case 2: return interleavedFromPlanes<T, 2>(p, p + plane, nullptr, nullptr, to, count);
    case 3: return interleavedFromPlanes<T, 3>(p, p + plane, p + 2 * plane, nullptr, to, count);
    default:
      return interleavedFromPlanes<T, 4>(p, p + plane, p + 2 * plane, p + 3 * plane, to, count);
  }
}

// Where AVX2 is there the shuffles are twice as wide: chosen once, when the
// library is loaded (an ifunc). Not templates, which clang cannot clone.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QZ_COPY_TARGETS __attribute__((target_clones("avx2", "default")))
#else
#define QZ_COPY_TARGETS
#endif

QZ_COPY_TARGETS void toPlanes(const void* from, void* to, std::ptrdiff_t plane, std::uint64_t count,
                              qzSize64 channels, std::size_t bytes) {
  switch (bytes) {
    case 1: return toPlanesOf<std::uint8_t>(from, to, plane, count, channels);
    case 2: return toPlanesOf<std::uint16_t>(from, to, plane, count, channels);
    case 4: return toPlanesOf<std::uint32_t>(from, to, plane, count, channels);
    default: return toPlanesOf<std::uint64_t>(from, to, plane, count, channels);
  }
}

QZ_COPY_TARGETS void toInterleaved(const void* from, std::ptrdiff_t plane, void* to,
                                   std::uint64_t count, qzSize64 channels, std::size_t bytes) {
  switch (bytes) {
    case 1: return toInterleavedOf<std::uint8_t>(from, plane, to, count, channels);
    case 2: return toInterleavedOf<std::uint16_t>(from, plane, to, count, channels);
    case 4: return toInterleavedOf<std::uint32_t>(from, plane, to, count, channels);
    default: return toInterleavedOf<std::uint64_t>(from, plane, to, count, channels);
  }
}

// One part of a copy: the interleaved loops where the steps are exactly
// interleaved channels on one side and planes on the other.
template <typename T>
void copyPart(const T* from, Steps f, T* to, Steps t, std::uint64_t first, std::uint64_t count,
              qzSize64 channels) {
  const auto across = static_cast<std::ptrdiff_t>(channels);
  const bool few = channels >= fewestInterleaved && channels <= mostInterleaved;
  const auto start = static_cast<std::ptrdiff_t>(first);
  if (few && f.position == across && f.channel == 1 && t.position == 1) {
    return toPlanes(from + start * across, to + start, t.channel, count, channels, sizeof(T));
  }
  if (few && t.position == across && t.channel == 1 && f.position == 1) {
    return toInterleaved(from + start, f.channel, to + start * across, count, channels, sizeof(T));
  }
  copyRange(from, f, to, t, first, count, channels);
}

template <typename T>
void copyTyped(const void* from, Steps f, void* to, Steps t, qzSize64 count, qzSize64 channels) {
  const auto* source = static_cast<const T*>(from);
  auto* target = static_cast<T*>(to);
  workers::forEachPart(
      count, copyPartElements,
      [=](unsigned, std::uint64_t first, std::uint64_t part) {
        copyPart(source, f, target, t, first, part, channels);
      },
      workers::hostPool);
}

// Calls copy with a value of the unsigned type of elementBytes bytes (1, 2, 4
// or 8), whose type is the elements'; other sizes copy nothing.
template <class Copy>
void withElementType(std::size_t elementBytes, const Copy& copy) {
  switch (elementBytes) {
    case 1: return copy(std::uint8_t{});
    case 2: return copy(std::uint16_t{});
    case 4: return copy(std::uint32_t{});
    case 8: return copy(std::uint64_t{});
    default: break;
  }
}

template <typename T>
void copyRowsTyped(const void* from, const ElementLayout& layout, qzSize64 first, void* to, Steps t,
                   qzSize64 count) {
  const auto* source = static_cast<const T*>(from);
  auto* target = static_cast<T*>(to);
  const Steps f{layout.positionStep, layout.channelStep};
  const qzSize64 row = layout.rowPositions;
  const std::ptrdiff_t rowStep = layout.rowStep;
  const qzSize64 channels = layout.channels;
  workers::forEachPart(
      count, copyPartElements,
      [=](unsigned, std::uint64_t partFirst, std::uint64_t part) {
        // The part's positions, a piece of one row at a time.
        std::uint64_t at = first + partFirst;
        const std::uint64_t end = at + part;
        while (at < end) {
          const std::uint64_t column = at % row;
          const std::uint64_t run = std::min<std::uint64_t>(end - at, row - column);
          const T* start = source + static_cast<std::ptrdiff_t>(at / row) * rowStep +
                           static_cast<std::ptrdiff_t>(column) * f.position;
          T* into = target + static_cast<std::ptrdiff_t>(at - first) * t.position;
          copyPart(start, f, into, t, 0, run, channels);
          at += run;
        }
      },
      workers::hostPool);
}

}  // namespace

void copyFromRows(const void* from, const ElementLayout& layout, qzSize64 first, void* to,
                  std::ptrdiff_t toPositionStep, std::ptrdiff_t toChannelStep, qzSize64 count,
                  std::size_t elementBytes) {
  if (!layout.hasGaps()) {
    const auto offset = static_cast<std::ptrdiff_t>(first) * layout.positionStep *
                        static_cast<std::ptrdiff_t>(elementBytes);
    copyElements(static_cast<const char*>(from) + offset, layout.positionStep, layout.channelStep,
                 to, toPositionStep, toChannelStep, count, layout.channels, elementBytes);
    return;
  }
  const Steps t{toPositionStep, toChannelStep};
  withElementType(elementBytes, [&](auto element) {
    copyRowsTyped<decltype(element)>(from, layout, first, to, t, count);
  });
}

void copyElements(const void* from, std::ptrdiff_t fromPositionStep, std::ptrdiff_t fromChannelStep,
                  void* to, std::ptrdiff_t toPositionStep, std::ptrdiff_t toChannelStep,
                  qzSize64 count, qzSize64 channels, std::size_t elementBytes) {
  const Steps f{fromPositionStep, fromChannelStep};
  const Steps t{toPositionStep, toChannelStep};
  withElementType(elementBytes, [&](auto element) {
    copyTyped<decltype(element)>(from, f, to, t, count, channels);
  });
}

}  // namespace qz
