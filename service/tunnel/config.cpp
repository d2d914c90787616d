/*
 * Parses a tunnel configuration written as sections and key = value lines. Each line is cut off,
 * trimmed and matched: a bracketed line sets the current section, and an assignment goes to
 * apply_interface or apply_peer by section, which fill a Draft. After the last line the four
 * required values are checked and the Draft becomes a TunnelConfig. A bad key, address, endpoint
 * or allowed-IP list stops parsing with its message. A bad DNS entry, MTU or keepalive is dropped
 * without error. A repeated key overrides the earlier one, except DNS entries, which accumulate.
 */
#include "service/tunnel/config.hpp"

#include "lib/net/ip_address.hpp"
#include "lib/text/base64.hpp"
#include "lib/text/decimal.hpp"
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
    // Only ASCII letters are lowered; other bytes, UTF-8 sequences included, pass through
    // unchanged.
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      // Skips the two remaining bytes of the three-byte sequence, so it becomes the single 'k'.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// --- the lines --------------------------------------------------------------------------------

std::string with_cause(std::string_view context, std::string_view cause) {
  // Produces "context : cause", the shape every parse error here takes.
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
  // IPv6 multicast is ff00::/8.
  return !unspecified && o[0] != 0xFF;
}

std::expected<Endpoint, std::string> read_endpoint(std::string_view value) {
  // The last colon separates the port, so IPv6 hosts work: "[fd00::1]:51820" gives host
  // "[fd00::1]", stripped of brackets to "fd00::1", and port 51820.
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(with_cause("endpoint invalide", value));
  std::string_view host = value.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  auto address = net::parse_ip(host);
  if (!address) return std::unexpected(with_cause("endpoint invalide", "invalid IP address syntax"));
  // The server is one host: the routes kept for it and the datagrams sent to it mean nothing for
  // the unspecified, broadcast or a multicast address, and would reach or remove far more.
  if (!is_unicast_host(*address))
    return std::unexpected(with_cause("endpoint invalide", "pas une adresse d'hôte"));
  // The port is parsed with 65535 as its bound.
  auto port = text::parse_unsigned(value.substr(colon + 1), std::numeric_limits<std::uint16_t>::max());
  if (!port) return std::unexpected(with_cause("port invalide", port.error()));
  return Endpoint{*address, static_cast<std::uint16_t>(*port)};
}

std::expected<std::vector<AllowedIp>, std::string> read_allowed_ips(std::string_view value) {
  std::vector<AllowedIp> list;
  // Comma-separated pieces; empty ones, as from "a,,b" or a trailing comma, are skipped.
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view piece = text::trim_unicode_space(value.substr(0, comma));
    if (!piece.empty()) {
      const std::size_t slash = piece.find('/');
      auto address = net::parse_ipv4(piece.substr(0, slash));
      if (!address) return std::unexpected(with_cause("ip invalide", kIpv4Syntax));
      // Without a slash the prefix is a single host, /32.
      std::uint8_t length = 32;
      if (slash != std::string_view::npos) {
        // Lengths 33 to 255 pass here; AllowedSources skips them later, so they admit nothing.
        auto parsed = text::parse_unsigned(piece.substr(slash + 1), 255);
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
    // An unreadable DNS entry is skipped, and the others are still kept.
    if (auto address = net::parse_ipv4(text::trim_unicode_space(value.substr(0, comma))))
      dns.push_back(*address);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Values as read so far; an empty optional means the key has not appeared.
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
    // Only the address before any slash is kept; the prefix length is discarded.
    auto address = net::parse_ipv4(value.substr(0, value.find('/')));
    if (!address) return std::unexpected(with_cause("adresse invalide", kIpv4Syntax));
    d.address = *address;
  } else if (key == "dns") {
    append_dns(value, d.dns);
  } else if (key == "mtu") {
    auto mtu = text::parse_unsigned(value, std::numeric_limits<std::uint64_t>::max());
    // An unreadable MTU also clears an earlier valid one, so kDefaultMtu applies in the end.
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
    auto seconds = text::parse_unsigned(value, std::numeric_limits<std::uint16_t>::max());
    // Like the MTU: an unreadable value leaves no keepalive, even if an earlier line gave one.
    d.persistent_keepalive =
        seconds ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*seconds)) : std::nullopt;
  }
  return {};
}

}  // namespace

std::expected<Key, std::string> decode_key(std::string_view text) {
  // Surrounding white space is trimmed before decoding.
  auto bytes = text::decode_base64(text::trim_unicode_space(text));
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
    // Lines end at LF; the final line needs none, since npos takes the rest of the text.
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    // A CR before the LF is dropped too, so CRLF files read the same.
    if (line.ends_with('\r')) line.remove_suffix(1);

    line = text::trim_unicode_space(line);
    // Only whole lines starting with '#' are comments; a '#' after a value stays part of it.
    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // The name inside the brackets is trimmed and lowered: "[ PEER ]" selects "peer".
      section = match_lower(text::trim_unicode_space(line.substr(1, line.size() - 2)));
      continue;
    }
    const std::size_t eq = line.find('=');
    // Lines without '=' are ignored.
    if (eq == std::string_view::npos) continue;
    const std::string key = match_lower(text::trim_unicode_space(line.substr(0, eq)));
    // Split on the first '=', so base64 padding stays in the value: "PrivateKey = abc=" gives key
    // "privatekey" and value "abc=".
    const std::string_view value = text::trim_unicode_space(line.substr(eq + 1));

    // A default expected is success, so keys before any section or in unknown sections are
    // ignored.
    std::expected<void, std::string> applied;
    if (section == "interface") {
      applied = apply_interface(key, value, d);
    } else if (section == "peer") {
      applied = apply_peer(key, value, d);
    }
    if (!applied) return std::unexpected(applied.error());
  }

  // The checks run in this order, so with several values missing only the first missing one is
  // reported.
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
  // The keepalive stays optional; no default is supplied.
  config.persistent_keepalive = d.persistent_keepalive;
  return config;
}

}  // namespace tarnwick::tunnel
