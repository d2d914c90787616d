#pragma once
// Base64 of RFC 4648's standard alphabet, with '=' padding, read strictly: one spelling for each
// byte string, so a text that decodes is the very text the encoder writes.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::text {

// The bytes of `text`: symbols of the standard alphabet ('A'-'Z', 'a'-'z', '0'-'9', '+', '/'),
// then exactly the '=' that bring it to a multiple of four, the unused low bits of the last
// symbol zero. Nothing else is read past or ignored, white space neither. The error names the
// first fault: "Invalid symbol <byte>, offset <i>.", "Invalid input length: <symbols>",
// "Invalid padding", or "Invalid last symbol <byte>, offset <i>, decoded bits <six bits>.".
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text);

// The one spelling of `bytes` that decode_base64 reads back.
std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace tarnwick::text
