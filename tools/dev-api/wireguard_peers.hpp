#pragma once
// Registers the accounts' public keys as peers of the VPN server's WireGuard interface with `wg`.
#include <expected>
#include <string>
#include <vector>

namespace tarnwick::dev_api {

class WireguardPeers {
 public:
  // `interface_name` empty: nothing is registered (an API without a VPN server).
  explicit WireguardPeers(std::string interface_name) : interface_(std::move(interface_name)) {}
  // The peer with `public_key`, allowed to send from `address`/32 only.
  std::expected<void, std::string> add(const std::string& public_key, const std::string& address) const;
  std::expected<void, std::string> remove(const std::string& public_key) const;

 private:
  std::expected<void, std::string> wg(const std::vector<std::string>& args) const;
  std::string interface_;
};

}  // namespace tarnwick::dev_api
