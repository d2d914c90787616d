#include "lib/wireguard/session.hpp"

#include "lib/wireguard/timing.hpp"

namespace tarnwick::wireguard {

bool Session::expired(std::chrono::steady_clock::time_point now) const {
  return now - created >= timing::reject_after_time;
}

bool Session::can_send(std::chrono::steady_clock::time_point now) const {
  return !expired(now) && next_counter < reject_after_messages && sender.valid();
}

bool Session::wants_rekey(std::chrono::steady_clock::time_point now) const {
  return next_counter >= rekey_after_messages || (initiator && now - created >= timing::rekey_after_time);
}

}  // namespace tarnwick::wireguard
