// The four message kinds on the wire: their type bytes, sizes and field offsets. All integers in
// them are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnwick::wireguard::wire {

inline constexpr std::uint8_t type_initiation = 1;
inline constexpr std::uint8_t type_response = 2;
inline constexpr std::uint8_t type_cookie = 3;
inline constexpr std::uint8_t type_data = 4;

// Initiation: type, sender, ephemeral, sealed static, sealed timestamp, mac1, mac2.
inline constexpr std::size_t initiation_size = 148;
inline constexpr std::size_t initiation_sender = 4;
inline constexpr std::size_t initiation_ephemeral = 8;
inline constexpr std::size_t initiation_static = 40;
inline constexpr std::size_t initiation_timestamp = 88;
inline constexpr std::size_t initiation_mac1 = 116;
inline constexpr std::size_t initiation_mac2 = 132;

// Response: type, sender, receiver, ephemeral, sealed empty payload, mac1, mac2.
inline constexpr std::size_t response_size = 92;
inline constexpr std::size_t response_sender = 4;
inline constexpr std::size_t response_receiver = 8;
inline constexpr std::size_t response_ephemeral = 12;
inline constexpr std::size_t response_empty = 44;
inline constexpr std::size_t response_mac1 = 60;
inline constexpr std::size_t response_mac2 = 76;

// Cookie reply: type, receiver, nonce, sealed cookie.
inline constexpr std::size_t cookie_size = 64;
inline constexpr std::size_t cookie_receiver = 4;
inline constexpr std::size_t cookie_nonce = 8;
inline constexpr std::size_t cookie_sealed = 32;

// Transport data: type, receiver, counter, sealed padded packet.
inline constexpr std::size_t data_header_size = 16;
inline constexpr std::size_t data_receiver = 4;
inline constexpr std::size_t data_counter = 8;
inline constexpr std::size_t data_min_size = data_header_size + 16;

inline std::uint32_t load32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

inline std::uint64_t load64(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint64_t>(load32(bytes, at)) | static_cast<std::uint64_t>(load32(bytes, at + 4))
                                                             << 32;
}

inline void store32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void store64(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Type byte followed by three zero bytes.
inline void store_type(std::span<std::uint8_t> bytes, std::uint8_t type) {
  bytes[0] = type;
  bytes[1] = bytes[2] = bytes[3] = 0;
}

}  // namespace tarnwick::wireguard::wire
