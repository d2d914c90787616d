// Hex helpers for the test vectors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::wireguard::test {

// Decodes hex digits two at a time, high nibble first. Any non-hex character is skipped without
// clearing a pending nibble, so "a b" gives 0xab. A trailing odd digit is dropped, and empty input
// gives an empty vector.
inline std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int high = -1;
  for (char c : hex) {
    const int v = nibble(c);
    if (v < 0) continue;  // spaces and line breaks in long vectors
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

template <typename Bytes>
std::string tohex(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lowercase digits, so the output is twice as long as the input.
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

template <typename Array>
Array array_of(std::string_view hex) {
  // Value-initialised, so bytes that a short hex string leaves unset stay zero. Decoded bytes
  // beyond the array's size are ignored.
  Array out{};
  const auto bytes = unhex(hex);
  for (std::size_t i = 0; i < out.size() && i < bytes.size(); ++i) out[i] = bytes[i];
  return out;
}

}  // namespace tarnwick::wireguard::test
