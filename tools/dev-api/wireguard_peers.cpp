/*
 * Applies peer changes to the running WireGuard interface by running `wg set <interface> ...`,
 * turning each failure into a French message. Both add and remove go through wg, which succeeds
 * without doing anything when no interface was named.
 */
#include "tools/dev-api/wireguard_peers.hpp"

#include "platform/process/process.hpp"

namespace tarnwick::dev_api {

// The program is looked up on every call; a failed launch reports the platform's error, a nonzero
// exit wg's standard error text.
std::expected<void, std::string> WireguardPeers::wg(const std::vector<std::string>& args) const {
  if (interface_.empty()) return {};
  auto program = platform::find_host_program("wg");
  if (!program) return std::unexpected("wg introuvable : " + program.error());
  std::vector<std::string> argv = {"set", interface_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = platform::run_captured(*program, argv);
  if (!result) return std::unexpected("wg : " + result.error());
  if (result->exit_code != 0) return std::unexpected("wg : " + result->err);
  return {};
}

std::expected<void, std::string> WireguardPeers::add(const std::string& public_key,
                                                     const std::string& address) const {
  return wg({"peer", public_key, "allowed-ips", address + "/32"});
}

std::expected<void, std::string> WireguardPeers::remove(const std::string& public_key) const {
  return wg({"peer", public_key, "remove"});
}

}  // namespace tarnwick::dev_api
