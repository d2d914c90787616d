/*
 * Decodes and encodes Base64 in the standard alphabet with '=' padding, and decoding accepts only
 * the spelling encode_base64 writes. decode_base64 works in three passes: it checks every symbol,
 * then the length, the padding and the spare bits of the last symbol, and only then converts. Each
 * error therefore names the earliest fault, and the conversion loop can assume clean input.
 */
#include "lib/text/base64.hpp"

#include <cstddef>

namespace tarnwick::text {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the six-bit value of a symbol in kAlphabet's order, or -1 for anything else, '=' included.
int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Writes the bits most significant first, so 17 gives "010001".
std::string six_bits(int value) {
  std::string out(6, '0');
  for (int bit = 0; bit < 6; ++bit) {
    if ((value >> (5 - bit)) & 1) out[static_cast<std::size_t>(bit)] = '1';
  }
  return out;
}

std::string byte_text(char c) { return std::to_string(static_cast<unsigned char>(c)); }

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  // Only trailing '=' are stripped, so an '=' anywhere earlier is reported as an invalid symbol.
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  const std::size_t padding = text.size() - symbols;

  for (std::size_t i = 0; i < symbols; ++i) {
    if (symbol_value(text[i]) < 0) {
      return std::unexpected("Invalid symbol " + byte_text(text[i]) + ", offset " + std::to_string(i) + ".");
    }
  }
  // A single leftover symbol carries only six bits, less than one byte, so no padding can make it
  // valid.
  const std::size_t leftover = symbols % 4;
  if (leftover == 1) return std::unexpected("Invalid input length: " + std::to_string(symbols));
  const std::size_t expected_padding = leftover == 0 ? 0 : 4 - leftover;
  // "QQ==" passes with two symbols and two '='. Empty text decodes to no bytes, while "====" fails
  // here because zero symbols call for no padding.
  if (padding != expected_padding) return std::unexpected(std::string("Invalid padding"));

  if (leftover != 0) {
    // 2 symbols carry 8 bits (4 spare), 3 symbols carry 16 bits (2 spare).
    const int last = symbol_value(text[symbols - 1]);
    const int spare_mask = leftover == 2 ? 0x0F : 0x03;
    if ((last & spare_mask) != 0) {
      return std::unexpected("Invalid last symbol " + byte_text(text[symbols - 1]) + ", offset " +
                             std::to_string(symbols - 1) + ", decoded bits " + six_bits(last) + ".");
    }
  }

  std::vector<std::uint8_t> out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Only the low bits are ever read, and older bits shift out of the unsigned accumulator. For
    // "QQ", acc reaches 1040 after 12 bits, and 1040 >> 4 gives byte 65.
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(group >> shift) & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    // A lone byte 0x41 gives the group 0x410000, which is written as "QQ==".
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

}  // namespace tarnwick::text
