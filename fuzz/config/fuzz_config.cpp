// Feeds arbitrary bytes to the configuration reader and to the key decoder. Beyond not crashing,
// an accepted text must hold both keys literally in their one canonical base64 spelling, so a
// key of any other length or a non-canonical spelling can never slip through.
#include "service/tunnel/config.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string encode_base64(const tarnwick::tunnel::Key& key) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= key.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{key[i]} << 16) | (std::uint32_t{key[i + 1]} << 8) | key[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 0x3F];
  }
  // 32 = 10 * 3 + 2: two bytes left, three symbols and one '='.
  const std::uint32_t v = (std::uint32_t{key[i]} << 16) | (std::uint32_t{key[i + 1]} << 8);
  out += kAlphabet[(v >> 18) & 0x3F];
  out += kAlphabet[(v >> 12) & 0x3F];
  out += kAlphabet[(v >> 6) & 0x3F];
  out += '=';
  return out;
}

void require(bool condition) {
  if (!condition) std::abort();
}

void check_key(std::string_view input, const tarnwick::tunnel::Key& key) {
  const std::string canonical = encode_base64(key);
  require(canonical.size() == 44);
  require(input.find(canonical) != std::string_view::npos);
  auto again = tarnwick::tunnel::decode_key(canonical);
  require(again.has_value() && *again == key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto key = tarnwick::tunnel::decode_key(input)) check_key(input, *key);

  auto config = tarnwick::tunnel::parse_config(input);
  if (config) {
    check_key(input, config->private_key);
    check_key(input, config->public_key);
    // The address fields came from literals in the text: they print back to readable literals.
    require(tarnwick::tunnel::parse_ipv4(tarnwick::tunnel::to_string(config->address)).has_value());
    auto endpoint = tarnwick::tunnel::parse_ip(tarnwick::tunnel::to_string(config->endpoint.address));
    require(endpoint.has_value() && *endpoint == config->endpoint.address);
  } else {
    require(!config.error().empty());
  }
  return 0;
}
