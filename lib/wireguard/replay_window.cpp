/*
 * Tracks accepted transport counters in a ring of words * word_bits bits ending at newest_.
 * may_accept() only reads the ring, while accept() marks a counter and slides the window forward
 * when needed.
 */
#include "lib/wireguard/replay_window.hpp"

#include <algorithm>

namespace tarnwick::wireguard {

bool ReplayWindow::may_accept(std::uint64_t counter) const {
  if (counter >= limit) return false;
  if (counter > newest_) return true;
  if (newest_ - counter >= width) return false;
  const std::uint64_t bit = counter % (words * word_bits);
  return (bits_[bit / word_bits] >> (bit % word_bits) & 1) == 0;
}

void ReplayWindow::accept(std::uint64_t counter) {
  if (counter > newest_) {
    // Clear the words that the window slides over, at most the whole ring.
    const std::uint64_t from = newest_ / word_bits;
    const std::uint64_t to = counter / word_bits;
    // With 64-bit words, newest_ 10 and counter 200 clear words 1 to 3, while a jump past the
    // whole ring clears every word.
    const std::uint64_t steps = std::min<std::uint64_t>(to - from, words);
    for (std::uint64_t i = 1; i <= steps; ++i) bits_[(from + i) % words] = 0;
    newest_ = counter;
  }
  const std::uint64_t bit = counter % (words * word_bits);
  bits_[bit / word_bits] |= std::uint64_t{1} << (bit % word_bits);
}

}  // namespace tarnwick::wireguard
