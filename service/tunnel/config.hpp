#pragma once
// The WireGuard configuration text that the API writes for an account, read into a TunnelConfig.
// Only a small part of the format is understood (IPv4 interface, IP-literal endpoint, one peer);
// everything else is passed over in silence. Errors are the French texts returned to the client.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/net/ip_address.hpp"

namespace tarnwick::tunnel {

// The addresses of a configuration, by the names the tunnel's modules use.
using net::IpAddress;
using net::Ipv4Address;
using net::Ipv6Address;

// A Curve25519 key as WireGuard carries it.
using Key = std::array<std::uint8_t, 32>;

struct Endpoint {
  IpAddress address{};
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// One allowed prefix. The length is kept as written (33..255 included) and the address unmasked.
struct AllowedIp {
  Ipv4Address address{};
  std::uint8_t prefix_len = 0;
  friend bool operator==(const AllowedIp&, const AllowedIp&) = default;
};

inline constexpr std::uint64_t kDefaultMtu = 1420;

struct TunnelConfig {
  Key private_key{};
  Ipv4Address address{};
  std::vector<Ipv4Address> dns;  // text order
  std::uint64_t mtu = kDefaultMtu;
  Key public_key{};
  Endpoint endpoint{};
  std::vector<AllowedIp> allowed_ips;                 // text order, from the last AllowedIPs line
  std::optional<std::uint16_t> persistent_keepalive;  // seconds
};

// Reads a configuration text; no side effects, nothing logged.
std::expected<TunnelConfig, std::string> parse_config(std::string_view text);

// Strict, canonical standard base64 of exactly 32 bytes, after trimming white space; fails when
// the text is no such base64 (with the decoder's cause) or holds another number of bytes.
std::expected<Key, std::string> decode_key(std::string_view text);

}  // namespace tarnwick::tunnel
