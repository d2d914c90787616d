/*
 * Turns the allowed prefixes into masked IPv4 networks once, then checks each packet's source
 * against them with one AND and compare per network. A prefix of length 0 sets a flag that admits
 * any IPv4 packet without comparing.
 */
#include "service/tunnel/allowed_sources.hpp"

#include <algorithm>

namespace tarnwick::tunnel {

namespace {
constexpr std::size_t kIpv4HeaderBytes = 20;
constexpr std::size_t kIpv4SourceAt = 12;
}  // namespace

AllowedSources::AllowedSources(const std::vector<AllowedIp>& prefixes) {
  for (const auto& prefix : prefixes) {
    // A length past 32 bits names no network, so it admits nothing.
    if (prefix.prefix_len > 32) continue;
    if (prefix.prefix_len == 0) every_ipv4_ = true;
    // Example: length 24 gives 0xFFFFFF00. Length 0 is handled apart because shifting a 32-bit
    // value by 32 is undefined.
    const std::uint32_t mask = prefix.prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix.prefix_len);
    // The address is stored already masked, so admits needs no second mask on it.
    networks_.push_back({prefix.address.to_uint() & mask, mask});
  }
}

bool AllowedSources::admits(std::span<const std::uint8_t> packet) const {
  // Too short for an IPv4 header or not version 4 is refused even when every IPv4 source is
  // allowed.
  if (packet.size() < kIpv4HeaderBytes || (packet[0] >> 4) != 4) return false;
  if (every_ipv4_) return true;
  // The source address is bytes 12 to 15 of the IPv4 header, most significant first.
  const std::uint32_t source = std::uint32_t{packet[kIpv4SourceAt]} << 24 |
                               std::uint32_t{packet[kIpv4SourceAt + 1]} << 16 |
                               std::uint32_t{packet[kIpv4SourceAt + 2]} << 8 | packet[kIpv4SourceAt + 3];
  return std::any_of(networks_.begin(), networks_.end(),
                     [source](const Network& n) { return (source & n.mask) == n.address; });
}

}  // namespace tarnwick::tunnel
