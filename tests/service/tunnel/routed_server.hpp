#pragma once
// A router namespace between the pc and the server, for the tunnel's end-to-end tests that need
// the server off the pc's LAN or more than one way out of the pc.
#include <string>
#include <vector>

#include "tests/support/netns.hpp"
#include "tests/support/topology.hpp"

namespace tarnwick::tunnel::test {

// Puts `router` between the pc and the server: pc 10.77.0.1/24, default route via the router's
// 10.77.0.254; the server 10.88.0.2/24 behind the router's 10.88.0.1. The server is then off the
// pc's LAN, and a full tunnel's datagrams reach it only over the host route.
bool route_server_through(const test_support::Topology& t, const test_support::Netns& router);

// A second uplink from the pc to the same router: pc eth1 10.78.0.1/24, router 10.78.0.254/24.
// No route of the pc but its own subnet's uses it yet.
bool add_second_uplink(const test_support::Topology& t, const test_support::Netns& router);

// Runs each command in turn; false, with a test failure naming it, at the first that fails.
bool run_all(const std::vector<std::vector<std::string>>& commands);

}  // namespace tarnwick::tunnel::test
