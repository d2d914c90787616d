#pragma once
// When a burst is over: the most of something held at once since the last burst ended, so that
// memory is given back once after a burst rather than after every connection. Not synchronised:
// its owner's lock guards it.
#include <algorithm>
#include <cstddef>

namespace tarnwick::service {

class BurstPeak {
 public:
  // `held` are held now, one more than before.
  void rose_to(std::size_t held) { peak_ = std::max(peak_, held); }

  // True when `held`, fallen to `floor` or below, follows a peak of at least `burst`: that burst
  // is over, and the next one is measured from `held`.
  bool ended(std::size_t held, std::size_t floor, std::size_t burst) {
    if (held > floor || peak_ < burst) return false;
    peak_ = held;
    return true;
  }

 private:
  std::size_t peak_ = 0;
};

}  // namespace tarnwick::service
