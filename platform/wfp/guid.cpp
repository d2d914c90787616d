#include <cstdio>

#include "platform/wfp/wfp.hpp"

namespace tarnwick::wfp {

namespace {

std::string format(const Guid& g, const char* pattern) {
  char text[40];
  std::snprintf(text, sizeof text, pattern, static_cast<unsigned>(g.data1), static_cast<unsigned>(g.data2),
                static_cast<unsigned>(g.data3), g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string to_string(const Guid& g) {
  return format(g, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}");
}

std::string to_name(const Guid& g) { return format(g, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x"); }

std::optional<Guid> guid_from_name(std::string_view name) {
  if (name.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < name.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (name[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_value(name[i]);
    const int lo = hex_value(name[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  Guid g;
  g.data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
            static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
  g.data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  g.data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  for (std::size_t i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
  return g;
}

}  // namespace tarnwick::wfp
