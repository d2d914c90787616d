#pragma once
// How long the system has kept refusing every datagram for the server. Once refusals have gone on
// for longer than the protocol gives a handshake attempt before giving up on it, the tunnel
// carries nothing and stops counting as connected; the first datagram that leaves again, or a
// socket moved to another way out, ends the outage. A refusal followed by nothing more to send
// is no outage, however long the silence.
#include <chrono>
#include <optional>

#include "lib/wireguard/timing.hpp"

namespace tarnwick::tunnel {

class SendOutage {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kGiveUp = wireguard::timing::rekey_attempt_time;

  // A datagram the system refused to send at `now`.
  void failed(Clock::time_point now) {
    if (!first_) first_ = now;
    last_ = now;
  }
  // A datagram the system took, or a socket that now leaves by another way.
  void sent() { first_.reset(); }
  // Whether the refusals so far have gone on for longer than kGiveUp; time without a send
  // attempt does not count.
  bool given_up() const { return first_ && last_ - *first_ > kGiveUp; }

 private:
  std::optional<Clock::time_point> first_;  // the first refusal since the last datagram that left
  Clock::time_point last_{};                // the latest refusal, while first_ is set
};

}  // namespace tarnwick::tunnel
