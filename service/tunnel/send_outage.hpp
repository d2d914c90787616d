#pragma once
// How long every datagram for the server has failed to leave. Once that has lasted longer than
// the protocol gives a handshake attempt before giving up on it, the tunnel carries nothing and
// stops counting as connected; the first datagram that leaves again ends the outage.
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
    if (!since_) since_ = now;
  }
  // A datagram the system took.
  void sent() { since_.reset(); }
  // Whether nothing has left since longer than kGiveUp before `now`.
  bool given_up(Clock::time_point now) const { return since_ && now - *since_ > kGiveUp; }

 private:
  std::optional<Clock::time_point> since_;  // the first refusal since the last datagram that left
};

}  // namespace tarnwick::tunnel
