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
#include <variant>
#include <vector>

namespace tarnwick::tunnel {

// A Curve25519 key as WireGuard carries it.
using Key = std::array<std::uint8_t, 32>;

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};

  // The address as one number, first octet in the high byte.
  std::uint32_t to_uint() const noexcept;
  friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
};

struct Ipv6Address {
  std::array<std::uint8_t, 16> octets{};
  friend bool operator==(const Ipv6Address&, const Ipv6Address&) = default;
};

using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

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

// Helpers shared with the network configuration.

// Strict dotted decimal: four decimal octets 0..255, no leading zeros, nothing around them.
std::optional<Ipv4Address> parse_ipv4(std::string_view text);
// An IPv4 literal, or an IPv6 literal (with "::" and a trailing dotted quad; no zone, no brackets).
std::optional<IpAddress> parse_ip(std::string_view text);

// Decimal unsigned integer up to `max`, an optional leading '+', nothing else (no trimming).
// The error names the cause (nothing to read, a character that is no digit, a value above `max`),
// the first one met from left to right.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max);

std::string to_string(const Ipv4Address& address);
// Canonical IPv6 text (lower case, longest run of two or more zero groups shortened to "::").
std::string to_string(const Ipv6Address& address);
std::string to_string(const IpAddress& address);

}  // namespace tarnwick::tunnel
