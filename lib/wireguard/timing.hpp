// Protocol timing, in the paper's terms, and the intervals the peer derives from it.
#pragma once

#include <chrono>

namespace tarnwick::wireguard::timing {

inline constexpr std::chrono::seconds rekey_after_time{120};
inline constexpr std::chrono::seconds reject_after_time{180};
inline constexpr std::chrono::seconds rekey_attempt_time{90};
inline constexpr std::chrono::seconds rekey_timeout{5};
inline constexpr std::chrono::seconds keepalive_timeout{10};
inline constexpr std::chrono::milliseconds max_jitter{333};

// Received data from a session we initiated this old means it is time to replace it before the
// peer has to stop accepting it.
inline constexpr auto rekey_on_receive_age = reject_after_time - keepalive_timeout - rekey_timeout;
// With no new session this long, every key is erased.
inline constexpr auto erase_after = reject_after_time * 3;
// Data sent and nothing heard back this long: the peer may have lost our session.
inline constexpr auto new_handshake_after = keepalive_timeout + rekey_timeout;

}  // namespace tarnwick::wireguard::timing
