#pragma once
// Devices a test makes in the calling thread's network namespace.
#include <string>

namespace tarnwick::test_support {

// A TUN device (no packet information header) held open by the returned descriptor; -1 on failure
// (errno tells why). The device goes when the descriptor is closed.
int open_tun(const std::string& name);

}  // namespace tarnwick::test_support
