// The address a datagram came from, as far as the protocol needs it: cookies are bound to it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tarnwick::wireguard {

struct Endpoint {
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first four bytes
  bool ipv6 = false;
  std::uint16_t port = 0;

  static Endpoint v4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
    Endpoint e;
    for (std::size_t i = 0; i < 4; ++i) e.address[i] = a[i];
    e.port = port;
    return e;
  }
  static Endpoint v6(std::array<std::uint8_t, 16> a, std::uint16_t port) {
    Endpoint e;
    e.address = a;
    e.ipv6 = true;
    e.port = port;
    return e;
  }
  bool operator==(const Endpoint&) const = default;

  // Address bytes followed by the port, big-endian.
  std::size_t serialize(std::span<std::uint8_t, 18> out) const {
    const std::size_t n = ipv6 ? 16 : 4;
    for (std::size_t i = 0; i < n; ++i) out[i] = address[i];
    out[n] = static_cast<std::uint8_t>(port >> 8);
    out[n + 1] = static_cast<std::uint8_t>(port);
    return n + 2;
  }
};

}  // namespace tarnwick::wireguard
