#pragma once
// The whole system around the client, as the run command lays it out but in namespaces of the
// test's own: "pc" (the service under the sc stand-in; the client runs there too) joined by a veth
// pair to "vpn" (wireguard-go as the VPN server and the development API at the web domain).
//   pc 10.79.0.1/24, default route via 10.79.0.254 (a LAN host outside the tunnel);
//   vpn 10.79.0.2/24 (API on 443, WireGuard on 51820) and 10.79.0.254/24;
//   the split tunnel 10.68.0.0/24 to the server's tunnel address 10.68.0.1, without DNS.
// The client's folders sit in a profile under the service's TARNWICK_USERS (as root, the test's
// user). Everything is removed when the object goes.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/demo_build.hpp"
#include "tests/support/child.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/scratch.hpp"

namespace tarnwick::e2e {

inline constexpr const char* kTunnelServer = "10.68.0.1";
inline constexpr const char* kLanHost = "10.79.0.254";

class DemoSystem {
 public:
  explicit DemoSystem(DemoBuild build);  // error() is empty when everything came up
  ~DemoSystem();
  DemoSystem(const DemoSystem&) = delete;
  DemoSystem& operator=(const DemoSystem&) = delete;

  const std::string& error() const { return error_; }
  const DemoBuild& build() const { return build_; }
  const test_support::Netns& pc() const { return pc_; }
  const test_support::Netns& vpn() const { return vpn_; }
  const std::string& wg_interface() const { return wg_if_; }
  const std::string& email() const { return email_; }
  const std::string& password() const { return password_; }

  // The client's APPDATA\Tarnwick (settings, credentials.bin, auth_token).
  std::filesystem::path client_folder() const;
  std::filesystem::path scratch() const { return root_.path(); }
  std::filesystem::path updates_folder() const { return root_.path() / "updates"; }
  // What the service and the API have written so far.
  std::string service_log() const;
  std::string api_log() const;
  // `ping` from the pc namespace; true when an answer came.
  bool ping_from_pc(const std::string& address) const;
  bool adapter_present() const;
  // A resume from sleep as the service manager hands it on (a power event, automatic resume);
  // true when the service took it.
  bool send_resume() const;
  // The server's latest handshake time with the client's peer, 0 when none happened.
  long server_handshake() const;

 private:
  bool set_up();
  bool start_wireguard_go();
  bool start_api();
  std::string sc() const;
  bool start_service();
  void stop_service();

  DemoBuild build_;
  test_support::TempDir root_{"tw-e2e"};
  test_support::Netns pc_{"e2e-pc"};
  test_support::Netns vpn_{"e2e-vpn"};
  std::string wg_if_;
  std::string email_;
  std::string password_;
  std::vector<std::unique_ptr<test_support::ScopedEnv>> environment_;
  std::vector<test_support::Child> children_;
  bool service_created_ = false;
  mutable std::mutex api_mutex_;
  std::string api_log_;
  std::jthread api_reader_;
  std::string error_;
};

}  // namespace tarnwick::e2e
