/*
 * Rewires a test topology so that the PC reaches the server only through a router namespace, and
 * can give the PC a second link to that router. Each helper hands its ip commands to run_all,
 * which runs them in order and stops at the first one that exits nonzero, recording a gtest
 * failure with that command's description. Both expect the topology and the router namespace to
 * exist already; nothing is undone when a step fails.
 */
#include "tests/service/tunnel/routed_server.hpp"

#include <gtest/gtest.h>

#include "tests/support/run_program.hpp"

namespace tarnwick::tunnel::test {

// Returns false at the first failing command; later commands are skipped and earlier ones stay
// applied.
bool run_all(const std::vector<std::vector<std::string>>& commands) {
  for (const auto& command : commands) {
    const auto result = test_support::run(command);
    if (result.exit_code != 0) {
      ADD_FAILURE() << test_support::describe_failure(command, result);
      return false;
    }
  }
  return true;
}

bool route_server_through(const test_support::Topology& t, const test_support::Netns& router) {
  const std::string& pc = t.pc();
  const std::string& server = t.server();
  const std::string& via = router.name();
  return run_all({
      {"ip", "-n", server, "link", "del", "eth0"},  // the LAN the topology made, both ends
      {"ip", "-n", pc, "link", "add", "eth0", "type", "veth", "peer", "name", "eth0", "netns", via},
      {"ip", "-n", via, "link", "add", "eth1", "type", "veth", "peer", "name", "eth0", "netns", server},
      {"ip", "-n", pc, "address", "add", "10.77.0.1/24", "dev", "eth0"},
      {"ip", "-n", via, "address", "add", "10.77.0.254/24", "dev", "eth0"},
      {"ip", "-n", via, "address", "add", "10.88.0.1/24", "dev", "eth1"},
      {"ip", "-n", server, "address", "add", "10.88.0.2/24", "dev", "eth0"},
      {"ip", "-n", pc, "link", "set", "eth0", "up"},
      {"ip", "-n", via, "link", "set", "eth0", "up"},
      {"ip", "-n", via, "link", "set", "eth1", "up"},
      {"ip", "-n", server, "link", "set", "eth0", "up"},
      {"ip", "-n", pc, "route", "add", "default", "via", "10.77.0.254", "dev", "eth0"},
      {"ip", "-n", server, "route", "add", "default", "via", "10.88.0.1", "dev", "eth0"},
      {"ip", "netns", "exec", via, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
  });
}

bool add_second_uplink(const test_support::Topology& t, const test_support::Netns& router) {
  const std::string& pc = t.pc();
  const std::string& via = router.name();
  return run_all({
      {"ip", "-n", pc, "link", "add", "eth1", "type", "veth", "peer", "name", "eth2", "netns", via},
      {"ip", "-n", pc, "address", "add", "10.78.0.1/24", "dev", "eth1"},
      {"ip", "-n", via, "address", "add", "10.78.0.254/24", "dev", "eth2"},
      {"ip", "-n", pc, "link", "set", "eth1", "up"},
      {"ip", "-n", via, "link", "set", "eth2", "up"},
  });
}

}  // namespace tarnwick::tunnel::test
