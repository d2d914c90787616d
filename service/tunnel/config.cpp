#include "service/tunnel/config.hpp"

#include "lib/text/utf8.hpp"

#include <cstddef>
#include <limits>

namespace tarnwick::tunnel {
namespace {

// --- text helpers -----------------------------------------------------------------------------

// Lower-cases a section name or key for matching against the recognised ASCII names. Full Unicode
// lower-casing maps exactly one non-ASCII character onto ASCII: the Kelvin sign U+212A onto 'k'
// (so "PRIVATE\u212AEY" names privatekey). Every other non-ASCII character lower-cases to
// non-ASCII text and can never match, so it is kept as it is.
std::string match_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// --- addresses --------------------------------------------------------------------------------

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
    std::string_view attempt = s;
    if (i > 0) {
      if (attempt.empty() || attempt.front() != ':') break;
      attempt.remove_prefix(1);
    }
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
    const std::size_t tail_size = read_groups(s, tail, 8 - (head_size + 1), tail_v4);
    for (std::size_t i = 0; i < head_size; ++i) all[i] = head[i];
    for (std::size_t i = 0; i < tail_size; ++i) all[8 - tail_size + i] = tail[i];
  }
  if (!s.empty()) return std::nullopt;
  Ipv6Address out;
  for (std::size_t i = 0; i < 8; ++i) {
    out.octets[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
    out.octets[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xFF);
  }
  return out;
}

// --- base64 -----------------------------------------------------------------------------------

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string six_bits(int value) {
  std::string out(6, '0');
  for (int bit = 0; bit < 6; ++bit) {
    if ((value >> (5 - bit)) & 1) out[static_cast<std::size_t>(bit)] = '1';
  }
  return out;
}

// Standard alphabet, '=' padding required and canonical, unused low bits of the last symbol zero.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  const std::size_t padding = text.size() - symbols;

  for (std::size_t i = 0; i < symbols; ++i) {
    if (base64_value(text[i]) < 0) {
      return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) +
                             ", offset " + std::to_string(i) + ".");
    }
  }
  const std::size_t leftover = symbols % 4;
  if (leftover == 1) return std::unexpected("Invalid input length: " + std::to_string(symbols));
  const std::size_t expected_padding = leftover == 0 ? 0 : 4 - leftover;
  if (padding != expected_padding) return std::unexpected(std::string("Invalid padding"));

  if (leftover != 0) {
    // 2 symbols carry 8 bits (4 spare), 3 symbols carry 16 bits (2 spare).
    const int last = base64_value(text[symbols - 1]);
    const int spare_mask = leftover == 2 ? 0x0F : 0x03;
    if ((last & spare_mask) != 0) {
      return std::unexpected("Invalid last symbol " +
                             std::to_string(static_cast<unsigned char>(text[symbols - 1])) + ", offset " +
                             std::to_string(symbols - 1) + ", decoded bits " + six_bits(last) + ".");
    }
  }

  std::vector<std::uint8_t> out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// --- the lines --------------------------------------------------------------------------------

std::string with_cause(std::string_view context, std::string_view cause) {
  std::string out(context);
  out += " : ";
  out += cause;
  return out;
}

constexpr std::string_view kIpv4Syntax = "invalid IPv4 address syntax";

bool is_unicast_host(const IpAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&address)) {
    const auto& o = v4->octets;
    const bool unspecified = o == std::array<std::uint8_t, 4>{0, 0, 0, 0};
    const bool broadcast = o == std::array<std::uint8_t, 4>{255, 255, 255, 255};
    const bool multicast = (o[0] & 0xF0) == 0xE0;
    return !unspecified && !broadcast && !multicast;
  }
  const auto& o = std::get<Ipv6Address>(address).octets;
  const bool unspecified = o == std::array<std::uint8_t, 16>{};
  return !unspecified && o[0] != 0xFF;
}

std::expected<Endpoint, std::string> read_endpoint(std::string_view value) {
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(with_cause("endpoint invalide", value));
  std::string_view host = value.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  auto address = parse_ip(host);
  if (!address) return std::unexpected(with_cause("endpoint invalide", "invalid IP address syntax"));
  // The server is one host: the routes kept for it and the datagrams sent to it mean nothing for
  // the unspecified, broadcast or a multicast address, and would reach or remove far more.
  if (!is_unicast_host(*address))
    return std::unexpected(with_cause("endpoint invalide", "pas une adresse d'hôte"));
  auto port = parse_unsigned(value.substr(colon + 1), std::numeric_limits<std::uint16_t>::max());
  if (!port) return std::unexpected(with_cause("port invalide", port.error()));
  return Endpoint{*address, static_cast<std::uint16_t>(*port)};
}

std::expected<std::vector<AllowedIp>, std::string> read_allowed_ips(std::string_view value) {
  std::vector<AllowedIp> list;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view piece = text::trim_unicode_space(value.substr(0, comma));
    if (!piece.empty()) {
      const std::size_t slash = piece.find('/');
      auto address = parse_ipv4(piece.substr(0, slash));
      if (!address) return std::unexpected(with_cause("ip invalide", kIpv4Syntax));
      std::uint8_t length = 32;
      if (slash != std::string_view::npos) {
        auto parsed = parse_unsigned(piece.substr(slash + 1), 255);
        if (!parsed) return std::unexpected(with_cause("préfixe invalide", parsed.error()));
        length = static_cast<std::uint8_t>(*parsed);
      }
      list.push_back(AllowedIp{*address, length});
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return list;
}

void append_dns(std::string_view value, std::vector<Ipv4Address>& dns) {
  while (true) {
    const std::size_t comma = value.find(',');
    if (auto address = parse_ipv4(text::trim_unicode_space(value.substr(0, comma)))) dns.push_back(*address);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

struct Draft {
  std::optional<Key> private_key;
  std::optional<Ipv4Address> address;
  std::vector<Ipv4Address> dns;
  std::optional<std::uint64_t> mtu;
  std::optional<Key> public_key;
  std::optional<Endpoint> endpoint;
  std::vector<AllowedIp> allowed_ips;
  std::optional<std::uint16_t> persistent_keepalive;
};

std::expected<void, std::string> apply_interface(std::string_view key, std::string_view value, Draft& d) {
  if (key == "privatekey") {
    auto decoded = decode_key(value);
    if (!decoded) return std::unexpected(decoded.error());
    d.private_key = *decoded;
  } else if (key == "address") {
    auto address = parse_ipv4(value.substr(0, value.find('/')));
    if (!address) return std::unexpected(with_cause("adresse invalide", kIpv4Syntax));
    d.address = *address;
  } else if (key == "dns") {
    append_dns(value, d.dns);
  } else if (key == "mtu") {
    auto mtu = parse_unsigned(value, std::numeric_limits<std::uint64_t>::max());
    d.mtu = mtu ? std::optional<std::uint64_t>(*mtu) : std::nullopt;
  }
  return {};
}

std::expected<void, std::string> apply_peer(std::string_view key, std::string_view value, Draft& d) {
  if (key == "publickey") {
    auto decoded = decode_key(value);
    if (!decoded) return std::unexpected(decoded.error());
    d.public_key = *decoded;
  } else if (key == "endpoint") {
    auto endpoint = read_endpoint(value);
    if (!endpoint) return std::unexpected(endpoint.error());
    d.endpoint = *endpoint;
  } else if (key == "allowedips") {
    auto list = read_allowed_ips(value);
    if (!list) return std::unexpected(list.error());
    d.allowed_ips = std::move(*list);
  } else if (key == "persistentkeepalive") {
    auto seconds = parse_unsigned(value, std::numeric_limits<std::uint16_t>::max());
    d.persistent_keepalive =
        seconds ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*seconds)) : std::nullopt;
  }
  return {};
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

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::unexpected(std::string("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (digit > max || value > (max - digit) / 10) {
      return std::unexpected(std::string("number too large to fit in target type"));
    }
    value = value * 10 + digit;
  }
  return value;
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
    if (j - i > best_len && j - i >= 2) best_start = i, best_len = j - i;
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (groups[i] >> shift) & 0xF;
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

std::expected<Key, std::string> decode_key(std::string_view text) {
  auto bytes = decode_base64(tarnwick::text::trim_unicode_space(text));
  if (!bytes) return std::unexpected(with_cause("clé invalide", bytes.error()));
  if (bytes->size() != 32) return std::unexpected(std::string("clé : 32 octets attendus"));
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = (*bytes)[i];
  return key;
}

std::expected<TunnelConfig, std::string> parse_config(std::string_view text) {
  Draft d;
  std::string section;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    line = text::trim_unicode_space(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = match_lower(text::trim_unicode_space(line.substr(1, line.size() - 2)));
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = match_lower(text::trim_unicode_space(line.substr(0, eq)));
    const std::string_view value = text::trim_unicode_space(line.substr(eq + 1));

    std::expected<void, std::string> applied;
    if (section == "interface") {
      applied = apply_interface(key, value, d);
    } else if (section == "peer") {
      applied = apply_peer(key, value, d);
    }
    if (!applied) return std::unexpected(applied.error());
  }

  if (!d.private_key) return std::unexpected(std::string("clé privée manquante"));
  if (!d.address) return std::unexpected(std::string("adresse manquante"));
  if (!d.public_key) return std::unexpected(std::string("clé publique du serveur manquante"));
  if (!d.endpoint) return std::unexpected(std::string("endpoint manquant"));

  TunnelConfig config;
  config.private_key = *d.private_key;
  config.address = *d.address;
  config.dns = std::move(d.dns);
  config.mtu = d.mtu.value_or(kDefaultMtu);
  config.public_key = *d.public_key;
  config.endpoint = *d.endpoint;
  config.allowed_ips = std::move(d.allowed_ips);
  config.persistent_keepalive = d.persistent_keepalive;
  return config;
}

}  // namespace tarnwick::tunnel
