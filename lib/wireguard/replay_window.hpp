// The sliding window of received data counters of one session: a counter is accepted once, and
// only while it is not too far behind the newest one.
#pragma once

#include <array>
#include <cstdint>

namespace tarnwick::wireguard {

class ReplayWindow {
 public:
  static constexpr std::uint64_t word_bits = 64;
  static constexpr std::size_t words = 32;
  // One word of the ring is always being refilled, so the usable width is one word less.
  static constexpr std::uint64_t width = (words - 1) * word_bits;
  // Counters from here on are never valid: the sender must have rekeyed long before.
  static constexpr std::uint64_t limit = ~std::uint64_t{0} - (std::uint64_t{1} << 13);

  // Whether `counter` may be accepted; changes nothing, so it is safe before authentication.
  bool may_accept(std::uint64_t counter) const;
  // Records an authenticated counter that passed may_accept.
  void accept(std::uint64_t counter);

 private:
  std::array<std::uint64_t, words> bits_{};
  std::uint64_t newest_ = 0;
};

}  // namespace tarnwick::wireguard
