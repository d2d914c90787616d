// One set of transport keys from a completed handshake, with its counters.
#pragma once

#include "lib/wireguard/handshake.hpp"
#include "lib/wireguard/packet_cipher.hpp"
#include "lib/wireguard/replay_window.hpp"

#include <chrono>
#include <cstdint>

namespace tarnwick::wireguard {

inline constexpr std::uint64_t rekey_after_messages = std::uint64_t{1} << 60;
inline constexpr std::uint64_t reject_after_messages = ReplayWindow::limit;

struct Session {
  Session(const SessionKeys& keys, std::chrono::steady_clock::time_point now)
      : local_index(keys.local_index),
        remote_index(keys.remote_index),
        initiator(keys.initiator),
        created(now),
        sender(keys.send),
        receiver(keys.receive) {}

  bool expired(std::chrono::steady_clock::time_point now) const;
  // Whether this session may still carry one more message from us.
  bool can_send(std::chrono::steady_clock::time_point now) const;
  // Whether sending on it should start a new handshake.
  bool wants_rekey(std::chrono::steady_clock::time_point now) const;

  std::uint32_t local_index;
  std::uint32_t remote_index;
  bool initiator;
  std::chrono::steady_clock::time_point created;
  std::uint64_t next_counter = 0;
  ReplayWindow window;
  PacketCipher sender;
  PacketCipher receiver;
};

}  // namespace tarnwick::wireguard
