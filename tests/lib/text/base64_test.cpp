#include "lib/text/base64.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::text {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// What libsodium's strict reader takes: the standard alphabet with its padding, nothing ignored,
// and the whole text read. The update signatures and keys were read that way, so the one decoder
// must take exactly the same texts, to the same bytes.
std::optional<std::vector<std::uint8_t>> sodium_decoded(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() + 1);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Every text the configuration's keys, the signatures and the signing key may bring: accepted
// ones decode to their bytes and are the encoder's own spelling of them; refused ones name the
// first fault. White space is the caller's to trim (the configuration trims, the signature
// files do not), never the decoder's.
TEST(Base64, DecodesTheOneCanonicalSpellingOnly) {
  const struct {
    std::string text;
    std::optional<std::string> bytes;  // nullopt: refused with `error`
    const char* error;
  } cases[] = {
      {"", "", nullptr},
      {"Zm9v", "foo", nullptr},
      {"Zm9vYg==", "foob", nullptr},
      {"Zm9vYmE=", "fooba", nullptr},
      {"AAE=", std::string("\x00\x01", 2), nullptr},
      {"+/+/", "\xFB\xFF\xBF", nullptr},
      {"A", {}, "Invalid input length: 1"},
      {"A===", {}, "Invalid input length: 1"},
      {"Zm9vY", {}, "Invalid input length: 5"},
      {"AA", {}, "Invalid padding"},
      {"AA=", {}, "Invalid padding"},
      {"AA===", {}, "Invalid padding"},
      {"Zm9v=", {}, "Invalid padding"},
      {"====", {}, "Invalid padding"},
      {"AB==", {}, "Invalid last symbol 66, offset 1, decoded bits 000001."},
      {"AAB=", {}, "Invalid last symbol 66, offset 2, decoded bits 000001."},
      {" Zm9v", {}, "Invalid symbol 32, offset 0."},
      {"Zm9v ", {}, "Invalid symbol 32, offset 4."},
      {"Zm 9v", {}, "Invalid symbol 32, offset 2."},
      {"Zm9v\n", {}, "Invalid symbol 10, offset 4."},
      {"Zm9v\r\n", {}, "Invalid symbol 13, offset 4."},
      {"\tZm9v", {}, "Invalid symbol 9, offset 0."},
      {"Zm-_", {}, "Invalid symbol 45, offset 2."},
      {"Zm=9v", {}, "Invalid symbol 61, offset 2."},
      {"Zm9vYg==Zm9v", {}, "Invalid symbol 61, offset 6."},
      {std::string("AA\0A", 4), {}, "Invalid symbol 0, offset 2."},
      {"\xC3\xA9"
       "AA",
       {},
       "Invalid symbol 195, offset 0."},
      {"Zm9\xFF", {}, "Invalid symbol 255, offset 3."},
  };
  ASSERT_GE(sodium_init(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = decode_base64(c.text);
    if (c.bytes) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, bytes_of(*c.bytes));
      EXPECT_EQ(encode_base64(*got), c.text);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
    // libsodium 1.0.18 reads every byte from 0x80 up as '/'; such bytes are no base64 symbol.
    if (std::ranges::any_of(c.text, [](char b) { return static_cast<unsigned char>(b) >= 0x80; })) continue;
    const auto sodium = sodium_decoded(c.text);
    EXPECT_EQ(sodium.has_value(), got.has_value()) << "libsodium's strict reader disagrees";
    if (sodium && got) {
      EXPECT_EQ(*sodium, *got);
    }
  }
}

// The page's script hashes were OpenSSL's base64: every length, each remainder of three
// included, is spelt alike, and reads back.
TEST(Base64, EncodesAsOpenSslAndReadsBack) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t size = 0; size <= 70; ++size) {
    SCOPED_TRACE(size);
    std::string expected(4 * ((size + 2) / 3) + 1, '\0');
    expected.resize(static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(expected.data()), bytes.data(), static_cast<int>(size))));
    const std::string encoded = encode_base64(bytes);
    EXPECT_EQ(encoded, expected);
    const auto back = decode_base64(encoded);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, bytes);
    bytes.push_back(static_cast<std::uint8_t>(size * 37 + 11));
  }
}

}  // namespace
}  // namespace tarnwick::text
