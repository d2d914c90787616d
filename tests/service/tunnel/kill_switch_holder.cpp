// Holds a kill switch until it is killed: enables it for the server address and interface index
// given as arguments, prints "ready" (or the error) on its own line, then waits.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocol/profile.hpp"
#include "service/tunnel/kill_switch.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <server IPv4> <interface index>\n", argv[0]);
    return 2;
  }
  const auto server = tarnwick::net::parse_ipv4(argv[1]);
  if (!server) return 2;
  // A program of its own: its line goes to the service log its environment names.
  const tarnwick::service_log::Log log(
      tarnwick::profile::service_log(tarnwick::platform::places_from_environment()));
  auto engine = tarnwick::tunnel::enable_kill_switch(
      log, *server, static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)));
  if (!engine) {
    std::printf("error: %s\n", engine.error().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
