#include "tests/support/client_network.hpp"

#include "tests/support/tool_output.hpp"

namespace tarnwick::test_support {

void add_client_network(const Netns& netns) {
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"link", "set", "lo", "up"},
           {"tuntap", "add", "dev", "Tarnwick", "mode", "tun"},
           {"link", "set", "Tarnwick", "up"},
           {"link", "add", "eth0", "type", "veth", "peer", "name", "eth0p"},
           {"link", "set", "eth0", "up"},
           {"link", "set", "eth0p", "up"},
           {"address", "add", "192.0.2.2/24", "dev", "eth0"},
           {"route", "add", "default", "via", "192.0.2.1", "dev", "eth0", "metric", "25"}}) {
    std::vector<std::string> argv = {"ip", "-n", netns.name()};
    argv.insert(argv.end(), step.begin(), step.end());
    tool_output(argv);
  }
}

}  // namespace tarnwick::test_support
