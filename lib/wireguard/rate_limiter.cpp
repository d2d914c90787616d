/*
 * Counts mac1-valid handshake messages in one-second windows; a backward clock restarts the
 * window, and the count saturates.
 */
#include "lib/wireguard/rate_limiter.hpp"

namespace tarnwick::wireguard {

bool RateLimiter::note_and_check(std::chrono::steady_clock::time_point now) {
  if (!started_ || now - window_start_ >= std::chrono::seconds(1) || now < window_start_) {
    started_ = true;
    window_start_ = now;
    count_ = 0;
  }
  if (count_ < UINT32_MAX) ++count_;
  return count_ > per_second_;
}

}  // namespace tarnwick::wireguard
