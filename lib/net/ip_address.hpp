#pragma once
// IP addresses as values, read from their strict text forms and written in their canonical ones.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick::net {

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

// Strict dotted decimal: four decimal octets 0..255, no leading zeros, nothing around them.
std::optional<Ipv4Address> parse_ipv4(std::string_view text);
// An IPv4 literal, or an IPv6 literal (with "::" and a trailing dotted quad; no zone, no brackets).
std::optional<IpAddress> parse_ip(std::string_view text);

std::string to_string(const Ipv4Address& address);
// Canonical IPv6 text (lower case, longest run of two or more zero groups shortened to "::").
std::string to_string(const Ipv6Address& address);
std::string to_string(const IpAddress& address);

}  // namespace tarnwick::net
