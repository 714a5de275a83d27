// Element copies between layouts (planes, interleaved channels), the
// gathering and scattering of a call cut into pieces, on the host's worker
// threads.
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

// One loop per channel, the steps read once: the compiler turns the unit
// steps into plain moves and the interleaved ones into shuffles.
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

template <typename T>
void copyTyped(const void* from, Steps f, void* to, Steps t, qzSize64 count, qzSize64 channels) {
  const auto* source = static_cast<const T*>(from);
  auto* target = static_cast<T*>(to);
  workers::forEachPart(
      count, copyPartElements,
      [=](unsigned, std::uint64_t first, std::uint64_t part) {
        copyRange(source, f, target, t, first, part, channels);
      },
      workers::hostPool);
}

}  // namespace

void copyElements(const void* from, std::ptrdiff_t fromPositionStep, std::ptrdiff_t fromChannelStep,
                  void* to, std::ptrdiff_t toPositionStep, std::ptrdiff_t toChannelStep,
                  qzSize64 count, qzSize64 channels, std::size_t elementBytes) {
  const Steps f{fromPositionStep, fromChannelStep};
  const Steps t{toPositionStep, toChannelStep};
  switch (elementBytes) {
    case 1: return copyTyped<std::uint8_t>(from, f, to, t, count, channels);
    case 2: return copyTyped<std::uint16_t>(from, f, to, t, count, channels);
    case 4: return copyTyped<std::uint32_t>(from, f, to, t, count, channels);
    case 8: return copyTyped<std::uint64_t>(from, f, to, t, count, channels);
    default: break;
  }
}

}  // namespace qz
