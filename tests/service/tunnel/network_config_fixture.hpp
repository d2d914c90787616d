#pragma once
// What the network configuration's fixtures share: a scratch folder that holds the system folder
// the configuration runs its tools from (in the places handed to it) and the ProgramData folder of
// the service log handed to it, and the tunnel configuration the tests apply.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "service/tunnel/network_config.hpp"
#include "tests/support/places.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_log.hpp"

namespace tarnwick::tunnel {

class NetworkConfigFixture : public ::testing::Test {
 protected:
  explicit NetworkConfigFixture(const std::string& prefix) : temp_(prefix) {}

  std::filesystem::path programdata() const { return root_ / "programdata"; }
  // The service log the configuration wrote, as it stands.
  std::string service_log() const { return test_support::read_service_log(programdata()); }

  // The adapter's address 10.66.0.2, the server 198.51.100.7:51820, and the given routes and DNS.
  static TunnelConfig config(std::vector<AllowedIp> prefixes, std::vector<Ipv4Address> dns) {
    TunnelConfig c;
    c.address = {{10, 66, 0, 2}};
    c.endpoint = {Ipv4Address{{198, 51, 100, 7}}, 51820};
    c.allowed_ips = std::move(prefixes);
    c.dns = std::move(dns);
    return c;
  }

  test_support::TempDir temp_;
  const std::filesystem::path root_ = temp_.path();
  platform::Places places_ = [this] {
    auto places = test_support::places_with_system32(root_ / "system32");
    places.program_data = programdata();
    return places;
  }();
  const service_log::Log log_ = test_support::service_log_under(programdata());
};

}  // namespace tarnwick::tunnel
