/*
 * Parses IPv4 dotted quads and IPv6 text, including "::" and a dotted quad as the last two groups,
 * into octets in network order, and formats them back. parse_ipv6 runs read_groups twice: once for
 * the groups before "::", and once, with a smaller limit, for those after. It places the tail
 * against the end, so the gap stays zero. The readers advance their string_view only past what
 * they accepted, so a caller can see what is left and refuse any leftover text.
 */
#include "lib/net/ip_address.hpp"

#include <cstddef>

namespace tarnwick::net {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a dotted quad at the front of `s`; advances `s` past it on success only.
std::optional<Ipv4Address> read_ipv4(std::string_view& s) {
  Ipv4Address out;
  std::string_view rest = s;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (rest.empty() || rest.front() != '.') return std::nullopt;
      rest.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    // At most three digits are read, so "1234" takes "123" and leaves "4", which parse_ipv4 or
    // parse_ipv6 then refuses as leftover text.
    while (digits < rest.size() && digits < 3 && is_digit(rest[digits])) {
      value = value * 10 + static_cast<unsigned>(rest[digits] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    if (digits > 1 && rest.front() == '0') return std::nullopt;  // no octal-looking octets
    out.octets[part] = static_cast<std::uint8_t>(value);
    rest.remove_prefix(digits);
  }
  s = rest;
  return out;
}

// Reads up to `limit` groups ("h:h:h", a dotted quad allowed where two groups still fit) into
// `groups`; returns how many 16-bit groups were filled and whether a dotted quad ended them.
std::size_t read_groups(std::string_view& s, std::array<std::uint16_t, 8>& groups, std::size_t limit,
                        bool& ended_with_ipv4) {
  ended_with_ipv4 = false;
  std::size_t filled = 0;
  for (std::size_t i = 0; i < limit; ++i) {
    // Working on a copy means a ':' with no group after it stays in s: for "1::2" the head stops
    // after "1" with "::2" left, which parse_ipv6 needs in order to find the gap.
    std::string_view attempt = s;
    if (i > 0) {
      if (attempt.empty() || attempt.front() != ':') break;
      attempt.remove_prefix(1);
    }
    // A dotted quad fills two groups, so it is tried only while two slots remain; filled equals i
    // here, so filled + 2 never passes limit.
    if (i + 1 < limit) {
      std::string_view v4_text = attempt;
      if (auto v4 = read_ipv4(v4_text)) {
        groups[filled] = static_cast<std::uint16_t>((v4->octets[0] << 8) | v4->octets[1]);
        groups[filled + 1] = static_cast<std::uint16_t>((v4->octets[2] << 8) | v4->octets[3]);
        s = v4_text;
        ended_with_ipv4 = true;
        return filled + 2;
      }
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < attempt.size() && digits < 4 && hex_value(attempt[digits]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(attempt[digits]));
      ++digits;
    }
    if (digits == 0) break;
    groups[filled++] = static_cast<std::uint16_t>(value);
    attempt.remove_prefix(digits);
    s = attempt;
  }
  return filled;
}

std::optional<Ipv6Address> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> head{};
  bool head_v4 = false;
  const std::size_t head_size = read_groups(s, head, 8, head_v4);
  std::array<std::uint16_t, 8> all{};
  if (head_size == 8) {
    all = head;
  } else {
    if (head_v4) return std::nullopt;  // a dotted quad may only end the address
    if (!s.starts_with("::")) return std::nullopt;
    s.remove_prefix(2);
    // "::" stands for at least one zero group.
    std::array<std::uint16_t, 8> tail{};
    bool tail_v4 = false;
    // One slot is held back for the zero groups of the gap: after seven head groups the limit is
    // 0, so "1:2:3:4:5:6:7::" ends in one zero group.
    const std::size_t tail_size = read_groups(s, tail, 8 - (head_size + 1), tail_v4);
    for (std::size_t i = 0; i < head_size; ++i) all[i] = head[i];
    for (std::size_t i = 0; i < tail_size; ++i) all[8 - tail_size + i] = tail[i];
  }
  // Refuses anything not consumed, such as the fifth digit of "12345" or the third colon of ":::".
  if (!s.empty()) return std::nullopt;
  Ipv6Address out;
  for (std::size_t i = 0; i < 8; ++i) {
    out.octets[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
    out.octets[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xFF);
  }
  return out;
}

}  // namespace

std::uint32_t Ipv4Address::to_uint() const noexcept {
  return (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) |
         (std::uint32_t{octets[2]} << 8) | std::uint32_t{octets[3]};
}

std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
  auto address = read_ipv4(text);
  if (!address || !text.empty()) return std::nullopt;
  return address;
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return IpAddress{*v4};
  if (auto v6 = parse_ipv6(text)) return IpAddress{*v6};
  return std::nullopt;
}

std::string to_string(const Ipv4Address& address) {
  return std::to_string(address.octets[0]) + "." + std::to_string(address.octets[1]) + "." +
         std::to_string(address.octets[2]) + "." + std::to_string(address.octets[3]);
}

std::string to_string(const Ipv6Address& address) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = (unsigned{address.octets[2 * i]} << 8) | address.octets[2 * i + 1];
  }
  // The first longest run of at least two zero groups becomes "::".
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strict > keeps the earlier of two equal runs, and a single zero group is never shortened:
    // 1:0:0:2:0:0:3:4 becomes "1::2:0:0:3:4".
    if (j - i > best_len && j - i >= 2) best_start = i, best_len = j - i;
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Skips the rest of the run, with the loop's ++i stepping past its last group; an all-zero
      // address comes out as just "::".
      i += best_len - 1;
      continue;
    }
    // No separator is added right after "::", which already ends in one.
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (groups[i] >> shift) & 0xF;
      // Leading zero nibbles are dropped, but the last nibble is always written, so a zero group
      // prints as "0".
      if (nibble != 0 || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
  }
  return out;
}

std::string to_string(const IpAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&address)) return to_string(*v4);
  return to_string(std::get<Ipv6Address>(address));
}

}  // namespace tarnwick::net
