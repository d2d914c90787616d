// Feeds arbitrary bytes to the configuration reader and to the key decoder. Beyond not crashing,
// an accepted text must hold both keys literally in their one canonical base64 spelling, so a
// key of any other length or a non-canonical spelling can never slip through.
#include "lib/net/ip_address.hpp"
#include "lib/text/base64.hpp"
#include "service/tunnel/config.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check_key(std::string_view input, const tarnwick::tunnel::Key& key) {
  const std::string canonical = tarnwick::text::encode_base64(key);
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
    require(tarnwick::net::parse_ipv4(tarnwick::net::to_string(config->address)).has_value());
    auto endpoint = tarnwick::net::parse_ip(tarnwick::net::to_string(config->endpoint.address));
    require(endpoint.has_value() && *endpoint == config->endpoint.address);
  } else {
    require(!config.error().empty());
  }
  return 0;
}
