// TAI64N timestamps as carried in handshake initiations: 8 bytes of TAI seconds and 4 bytes of
// nanoseconds, both big-endian, so that comparing the bytes compares the times.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace tarnwick::wireguard {

using Tai64n = std::array<std::uint8_t, 12>;

Tai64n tai64n_from(std::chrono::system_clock::time_point wall);

// True when `candidate` is strictly later than `newest`.
bool tai64n_after(const Tai64n& candidate, const Tai64n& newest);

}  // namespace tarnwick::wireguard
