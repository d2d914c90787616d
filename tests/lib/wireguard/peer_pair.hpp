// Two protocol cores that know each other's keys, and the handshake that gives them a session.
// Free of the test framework, so that the fuzzers and benchmarks can use it as well.
#pragma once

#include "lib/wireguard/peer.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick::wireguard::test {

inline std::vector<std::uint8_t> ipv4_packet(std::size_t size, std::uint8_t fill) {
  std::vector<std::uint8_t> p(size, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  return p;
}

// Gives each configuration a fresh private key and the other's public key.
inline void cross_keys(PeerConfig& a, PeerConfig& b) {
  const Key a_key = x25519_generate();
  const Key b_key = x25519_generate();
  a.private_key = a_key;
  a.peer_public_key = x25519_public(b_key);
  b.private_key = b_key;
  b.peer_public_key = x25519_public(a_key);
}

// Sends `packet` from `a` and carries the handshake through until `b` has received it. Returns
// the datagrams that crossed: initiation, response, and the data message holding `packet`.
inline std::vector<std::vector<std::uint8_t>> establish(Peer& a, Peer& b,
                                                        std::span<const std::uint8_t> packet, TimePoint now) {
  std::vector<std::uint8_t> out(65536);
  std::vector<std::vector<std::uint8_t>> crossed;
  Result r = a.encapsulate(packet, out, now);
  crossed.emplace_back(r.data.begin(), r.data.end());
  r = b.decapsulate(Endpoint{}, crossed.back(), out, now);
  crossed.emplace_back(r.data.begin(), r.data.end());
  r = a.decapsulate(Endpoint{}, crossed.back(), out, now);  // the queued packet, confirming the session
  crossed.emplace_back(r.data.begin(), r.data.end());
  (void)b.decapsulate(Endpoint{}, crossed.back(), out, now);
  return crossed;
}

}  // namespace tarnwick::wireguard::test
