// How a range of work [0, total) is cut into parts for threads, or into
// pieces of a longest size: the one rule every split of the tree uses.
// Header only, with no dependency, so modules and qzrun compile it alike.
#ifndef WORKERS_PARTS_H
#define WORKERS_PARTS_H

#include <cstdint>
#include <cstdlib>

namespace workers {

// Parts of [0, total) whose boundaries fall on multiples of a grain (the
// last part ends at total), as even as the grain allows: part i is
// [begin(i), end(i)). The boundaries are worked out from the whole range,
// grain count times i over the part count, never from a rounded share, so
// they always climb from 0 to exactly total: the parts cover every element
// once, whatever the sizes, and a split cannot end short of the range.
// There are never more parts than grains, so no part is empty unless the
// range is.
class Parts {
 public:
  // At most `most` parts (at least one), each starting on a multiple of
  // grain (at least 1).
  Parts(std::uint64_t total, std::uint64_t most, std::uint64_t grain)
      : total_(total), grain_(grain == 0 ? 1 : grain) {
    const std::uint64_t grains = total / grain_ + (total % grain_ != 0 ? 1 : 0);
    count_ = most < grains ? most : grains;
    if (count_ == 0) count_ = 1;
    whole_ = grains / count_;
    remainder_ = grains % count_;
    // remainder_ * i, for i up to the count, must fit 64 bits: it does for
    // any count below 2^32, and pieces of one size have no remainder.
    if (remainder_ != 0 && count_ > 0xFFFFFFFFu) std::abort();
  }

  // Pieces of `size` elements each (at least 1), the last one shorter.
  static Parts ofSize(std::uint64_t total, std::uint64_t size) {
    return Parts(total, UINT64_MAX, size);
  }

  std::uint64_t count() const { return count_; }

  // Where part i begins; begin(count()) is total.
  std::uint64_t begin(std::uint64_t i) const {
    if (i >= count_) return total_;
    // floor(grains * i / count), without the product that could overflow.
    const std::uint64_t grains = whole_ * i + remainder_ * i / count_;
    // Past the whole grains only the range's end is left (and the product
    // below would pass it, or 64 bits).
    return grains > total_ / grain_ ? total_ : grains * grain_;
  }
  std::uint64_t end(std::uint64_t i) const { return begin(i + 1); }
  std::uint64_t size(std::uint64_t i) const { return end(i) - begin(i); }

 private:
  std::uint64_t total_;
  std::uint64_t grain_;
  std::uint64_t count_ = 1;
  std::uint64_t whole_ = 0;      // grains every part has
  std::uint64_t remainder_ = 0;  // grains left over, one each to some parts
};

}  // namespace workers

#endif  // WORKERS_PARTS_H
