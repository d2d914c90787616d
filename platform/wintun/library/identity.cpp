#include "platform/wintun/library/identity.hpp"

#include <sys/random.h>

#include <cerrno>

#include "platform/wintun/library/wintun_abi.h"

namespace tarnwick::wintun_library {
namespace {

constexpr std::string_view alias_prefix = "wintun:";
constexpr std::size_t guid_text_size = 38;  // {8-4-4-4-12}
constexpr char hex_digits[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_dash_position(std::size_t i) { return i == 9 || i == 14 || i == 19 || i == 24; }

}  // namespace

std::optional<Guid> random_guid() {
  Guid guid{};
  std::size_t filled = 0;
  while (filled < guid.size()) {
    const ssize_t got = ::getrandom(guid.data() + filled, guid.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  guid[6] = static_cast<std::uint8_t>((guid[6] & 0x0F) | 0x40);
  guid[8] = static_cast<std::uint8_t>((guid[8] & 0x3F) | 0x80);
  return guid;
}

std::string guid_text(const Guid& guid) {
  std::string text = "{";
  for (std::size_t i = 0; i < guid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += hex_digits[guid[i] >> 4];
    text += hex_digits[guid[i] & 0x0F];
  }
  text += '}';
  return text;
}

std::string alias_of(const Identity& identity) {
  return std::string(alias_prefix) + guid_text(identity.guid) + ":" + identity.tunnel_type;
}

std::optional<Identity> parse_alias(std::string_view alias) {
  if (!alias.starts_with(alias_prefix)) return std::nullopt;
  alias.remove_prefix(alias_prefix.size());
  if (alias.size() < guid_text_size + 1 || alias[0] != '{' || alias[guid_text_size - 1] != '}' ||
      alias[guid_text_size] != ':') {
    return std::nullopt;
  }
  Identity identity;
  std::size_t byte = 0;
  for (std::size_t i = 1; i < guid_text_size - 1;) {
    if (is_dash_position(i)) {
      if (alias[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = hex_value(alias[i]);
    const int low = hex_value(alias[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    identity.guid[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  identity.tunnel_type = std::string(alias.substr(guid_text_size + 1));
  if (!valid_tunnel_type(identity.tunnel_type)) return std::nullopt;
  return identity;
}

bool valid_adapter_name(std::string_view name) {
  if (name.empty() || name.size() > TWTUN_MAX_NAME_LENGTH || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == ':' || c == '%' || u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

bool valid_tunnel_type(std::string_view type) {
  if (type.empty() || type.size() > TWTUN_MAX_TUNNEL_TYPE_LENGTH) return false;
  for (const char c : type) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

}  // namespace tarnwick::wintun_library
