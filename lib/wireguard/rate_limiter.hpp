// Decides when the handshake side is under load, which is when initiations and responses without
// a valid cookie get a cookie reply instead of an answer. One limiter may be shared by several
// peers of one device; it is used from the thread that drives them.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarnwick::wireguard {

class RateLimiter {
 public:
  // More than `per_second` handshake messages within one second means load.
  explicit RateLimiter(std::uint32_t per_second = default_per_second) : per_second_(per_second) {}

  // Counts one handshake message with a valid mac1 and answers whether we are now under load.
  bool note_and_check(std::chrono::steady_clock::time_point now);

  // A single peer sends at most one initiation every few seconds; a few per second is already
  // far more than honest traffic.
  static constexpr std::uint32_t default_per_second = 10;

 private:
  std::uint32_t per_second_;
  std::chrono::steady_clock::time_point window_start_{};
  std::uint32_t count_ = 0;
  bool started_ = false;
};

}  // namespace tarnwick::wireguard
