// Test-only UDP sockets for the traffic through the tunnel.
#pragma once

#include <string>

namespace tarnwick::wireguard::test {

// A UDP socket bound to `local` ("a.b.c.d", port) and, when `remote` is given, connected to it.
int open_udp(const std::string& local, unsigned short local_port, const std::string& remote = "",
             unsigned short remote_port = 0);
unsigned short local_port(int fd);

}  // namespace tarnwick::wireguard::test
