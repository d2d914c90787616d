#pragma once
// Which inner source addresses the server may send from: the configuration's allowed prefixes.
// A packet opened from the server's datagrams with any other source is not delivered, so that the
// server cannot speak for hosts the tunnel does not route to it.
#include <cstdint>
#include <span>
#include <vector>

#include "service/tunnel/config.hpp"

namespace tarnwick::tunnel {

class AllowedSources {
 public:
  explicit AllowedSources(const std::vector<AllowedIp>& prefixes);

  // Whether `packet` (an IP packet as the protocol hands it out) comes from an allowed address.
  // The prefixes are IPv4 only, so no IPv6 packet is.
  bool admits(std::span<const std::uint8_t> packet) const;

 private:
  struct Network {
    std::uint32_t address;  // masked
    std::uint32_t mask;
  };
  std::vector<Network> networks_;
  bool every_ipv4_ = false;  // 0.0.0.0/0 is among them: nothing to compare
};

}  // namespace tarnwick::tunnel
