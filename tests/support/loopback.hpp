#pragma once
// A TCP connection to a server on 127.0.0.1 in the calling thread's network namespace.
#include <cstdint>

namespace tarnwick::test_support {

// Connected, with a receive time-out so a silent server fails the test instead of hanging it;
// -1 when the connection is refused.
int connect_loopback(std::uint16_t port, int receive_timeout_seconds);

}  // namespace tarnwick::test_support
