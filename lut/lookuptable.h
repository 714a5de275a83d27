// The cached lookup tables of a lookup-table module: the store, the rule by
// which a table is rebuilt, and the mapping of an image through the tables.
// Free of the host, so tests and benchmarks can instantiate it directly.
#ifndef LUT_LOOKUPTABLE_H
#define LUT_LOOKUPTABLE_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "workers/pool.h"

namespace lut {

// One entry per uint16 value.
inline constexpr std::int32_t tableSize = 65536;

// A module binds the frame to its own formula through a description type M:
//   static constexpr int numInputs;   N, input arguments including the image
//   static constexpr int numParams;   K, parameter values per table
//   using Rebuild = ...;              what a rebuild needs, derived from the
//   static Rebuild prepare(const double* p);        K values once per rebuild
//   static std::uint16_t tableEntry(std::int32_t v, const Rebuild& r);
//   static void fill(std::uint16_t* entries, const Rebuild& r);
//                                      every entry v by tableEntry(v, r)
// and, for the entry frame (frame.h), the parameter checks
//   static void readScalars(const qzArray* const inputs[], Scalars<K>& p);
//   static void readTriples(const qzArray* const inputs[], Triples<K>& t);
// Everything is resolved when the module is compiled: fill is
// fillInIndexOrder<M> (below), where tableEntry is inlined into the loop, or
// the module's own fill in explicit vectors.

template <int K>
using Scalars = std::array<double, K>;

// t[j][ch]: parameter j for channel ch.
template <int K>
using Triples = std::array<std::array<double, 3>, K>;

// The key of a table no call has built yet. Every module's formula gives 0
// in every entry for these values, so the zero entries at load agree with it.
template <int K>
constexpr Scalars<K> unbuiltKey() {
  Scalars<K> key{};
  for (double& value : key) value = -1.0;
  return key;
}

template <int K>
struct LookupTable {
  std::array<std::uint16_t, tableSize> entries{};
  Scalars<K> key = unbuiltKey<K>();
};

// The store of one module: static data, constant-initialised (no start-up
// code, no allocation), alive until the module is unloaded. The whole-image
// table and the three channel tables are independent of one another.
template <class M>
inline LookupTable<M::numParams> imageTable{};
template <class M>
inline std::array<LookupTable<M::numParams>, 3> channelTables{};

// A value still fits a table when it is the same value it was built from:
// equal with the same sign (so -0.0 does not stand for 0.0), or NaN for NaN
// whatever the payload. Anything looser would let the cache change a result.
inline bool sameValue(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

// A double limited to an entry: truncated toward zero and kept within
// 0..65535; NaN gives 0. Written as two selects, without a branch, so that
// the plain fill vectorises; entriesOf (fill-inl.h) takes the same steps in
// explicit vectors.
inline std::uint16_t toEntry(double x) {
  const double floored = x > 0.0 ? x : 0.0;
  const double limited = floored < 65535.0 ? floored : 65535.0;
  return static_cast<std::uint16_t>(static_cast<std::int32_t>(limited));
}

// The plain fill: entries[v] = M::tableEntry(v, rebuild) for v = 0, 1, ...,
// in the baseline instruction set; a module whose formula pays for vectors
// fills its tables in its own (lutscale/scalefill.h), with the same entries.
// Always inlined, so that a caller compiled for another instruction set (a
// benchmark's AVX2 copy) compiles the loop for that set too.
template <class M>
[[gnu::always_inline]] inline void fillInIndexOrder(std::uint16_t* __restrict entries,
                                                    const typename M::Rebuild& rebuild) {
  for (std::int32_t v = 0; v < tableSize; ++v) entries[v] = M::tableEntry(v, rebuild);
}

// Brings a table up to date for the K values p: nothing happens when they are
// its key; otherwise the key takes them and all entries are recomputed.
template <class M>
void refreshTable(LookupTable<M::numParams>& table, const Scalars<M::numParams>& p) {
  bool current = true;
  for (int j = 0; j < M::numParams; ++j) current = current && sameValue(p[j], table.key[j]);
  if (current) return;

  table.key = p;
  const typename M::Rebuild rebuild = M::prepare(p.data());
  M::fill(table.entries.data(), rebuild);
}

// The hot path once a table is current: one pass, one load per element, no
// branch. It stays scalar on purpose: the baseline instruction set has no
// gather, and where one exists it fetches element by element anyway, no
// faster than plain loads from a 128 KiB table that stays in cache. Its start
// is aligned to 64 bytes (the build's -falign-loops): this five-instruction
// loop, where it straddled a 64-byte boundary of code, ran at little more
// than half the speed of the same loop within one.
// Never inlined: inside the module's entry the 32-bit build, short of
// registers, kept the table's address on the stack and loaded it again for
// every element; on its own the loop holds everything in registers in both
// builds.
template <int K>
[[gnu::noinline]] void mapThrough(const LookupTable<K>& table, const std::uint16_t* __restrict in,
                                  std::uint16_t* __restrict out, std::int32_t count) {
  const std::uint16_t* __restrict entries = table.entries.data();
  for (std::int32_t e = 0; e < count; ++e) out[e] = entries[in[e]];
}

// Images of fewer than twice this many elements are mapped on the calling
// thread, and no part of a split is smaller. A table lookup costs a few
// cycles per element, far more than a division's streaming pass, so parts
// pay sooner: with the pool's workers spinning between calls, 256 x 256 ran
// 1.8 times faster on two threads than on one, 1024 x 1024 3.7 times on four.
inline constexpr std::int32_t minPartElements = 32768;

// A two-dimensional image: one table for all elements, over the module's
// threads when the image is large. The table is refreshed (on the calling
// thread) even when there is nothing to map.
template <class M>
void applyImageTable(const std::uint16_t* in, std::uint16_t* out, std::int32_t count,
                     const Scalars<M::numParams>& p) {
  refreshTable<M>(imageTable<M>, p);
  workers::forEachPart(static_cast<std::uint64_t>(count), minPartElements,
                       [&](unsigned /*part*/, std::uint64_t first, std::uint64_t size) {
                         mapThrough(imageTable<M>, in + first, out + first,
                                    static_cast<std::int32_t>(size));
                       });
}

// A three-dimensional image: the element count is cut into three equal runs,
// the channels, each through its own table keyed by element ch of every
// triple. Elements past the third run stay as they are. The three runs are
// split over the threads as one: a part may cover the end of one channel and
// the start of the next.
template <class M>
void applyChannelTables(const std::uint16_t* in, std::uint16_t* out, std::int32_t count,
                        const Triples<M::numParams>& t) {
  for (int ch = 0; ch < 3; ++ch) {
    Scalars<M::numParams> p;
    for (int j = 0; j < M::numParams; ++j) p[j] = t[j][ch];
    refreshTable<M>(channelTables<M>[ch], p);
  }
  const std::int32_t n = count / 3;
  workers::forEachPart(static_cast<std::uint64_t>(n) * 3, minPartElements,
                       [&](unsigned /*part*/, std::uint64_t first, std::uint64_t size) {
                         const std::uint64_t end = first + size;
                         for (int ch = 0; ch < 3; ++ch) {
                           const std::uint64_t channelBegin = static_cast<std::uint64_t>(n) * ch;
                           const std::uint64_t from = std::max(first, channelBegin);
                           const std::uint64_t to =
                               std::min(end, channelBegin + static_cast<std::uint64_t>(n));
                           if (from < to) {
                             mapThrough(channelTables<M>[ch], in + from, out + from,
                                        static_cast<std::int32_t>(to - from));
                           }
                         }
                       });
}

}  // namespace lut

#endif  // LUT_LOOKUPTABLE_H
