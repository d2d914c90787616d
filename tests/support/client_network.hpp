#pragma once
// A namespace laid out like a client machine before the tunnel comes up.
#include "tests/support/netns.hpp"

namespace tarnwick::test_support {

// Adds a TUN device "Tarnwick" (up) standing for the adapter and a veth "eth0" (its peer
// "eth0p"), 192.0.2.2/24, carrying the default route via 192.0.2.1 with metric 25. A step that
// fails is recorded as a test failure.
void add_client_network(const Netns& netns);

}  // namespace tarnwick::test_support
