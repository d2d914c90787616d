#pragma once
// Reading the kernel's rtnetlink messages: a fixed structure at an offset, and a 32-bit attribute
// among a message's attributes, both refusing what the bytes do not wholly hold.
#include <linux/rtnetlink.h>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace tarnwick::tunnel {

template <typename T>
std::optional<T> read_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// The value of the first attribute of `type` in `attributes`; nothing when there is none before
// the attributes end or one of them is malformed.
inline std::optional<std::uint32_t> u32_attribute(std::span<const std::uint8_t> attributes,
                                                  unsigned short type) {
  std::size_t at = 0;
  while (const auto attribute = read_at<rtattr>(attributes, at)) {
    if (attribute->rta_len < sizeof(rtattr) || attribute->rta_len > attributes.size() - at) break;
    if (attribute->rta_type == type) return read_at<std::uint32_t>(attributes, at + RTA_LENGTH(0));
    at += RTA_ALIGN(attribute->rta_len);
  }
  return std::nullopt;
}

}  // namespace tarnwick::tunnel
