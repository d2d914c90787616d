// What finding the owners of accepted loopback connections costs per connection: the exact
// questions of a whole burst sent in one message, for bursts of several sizes, with a crowd of other
// connections open. Run: owner_bench [<connections held open>]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "platform/sockets/connection_owner.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// Binds loopback with port zero so the kernel picks a free port, then reads the chosen port back
// through getsockname into `port`; the backlog of 4096 lets each connect in `pair` complete before
// its accept.
int listen_any(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// A connected pair's server end, or -1.
int pair(int listener, std::uint16_t port, std::vector<int>& clients) {
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connection completes in the listen queue, so the accept below returns at once; the client
  // end is kept in `clients` so the pair stays open.
  if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  clients.push_back(c);
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace

int main(int argc, char** argv) {
  const int crowd = argc > 1 ? std::atoi(argv[1]) : 4000;
  // Each pair costs two descriptors, one per end; with the default crowd of 4000 the limit is
  // 10048, leaving room for the 256 probed pairs and the listener.
  rlimit files{static_cast<rlim_t>(2 * crowd + 2048), static_cast<rlim_t>(2 * crowd + 2048)};
  ::setrlimit(RLIMIT_NOFILE, &files);
  std::uint16_t port = 0;
  const int listener = listen_any(port);
  if (listener < 0) {
    std::cerr << "no listener\n";
    return 1;
  }
  std::vector<int> clients, servers;
  // The first `crowd` pairs only fill the kernel's socket tables; the last 256 are the ones asked
  // about.
  for (int i = 0; i < crowd + 256; ++i) {
    const int s = pair(listener, port, clients);
    if (s < 0) {
      std::cerr << "connection " << i << " failed\n";
      return 1;
    }
    servers.push_back(s);
  }
  const std::span<const int> probe(servers.data() + crowd, 256);
  std::cout << crowd << " other connections open; microseconds per connection:\n";
  // Every burst size divides 256, so `subspan(at, burst)` never runs past the end: bursts of 64
  // make four calls per round.
  for (const std::size_t burst :
       {std::size_t{1}, std::size_t{4}, std::size_t{16}, std::size_t{64}, std::size_t{256}}) {
    const int rounds = 8;
    std::size_t found = 0;
    const auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t at = 0; at < probe.size(); at += burst) {
        for (const auto& owner : tarnwick::platform::connection_owners(probe.subspan(at, burst)))
          found += owner.has_value();
      }
    }
    // Eight rounds of 256 give 2048 connections asked per burst size, and the elapsed time is
    // divided by that to get microseconds per connection.
    const auto asked = static_cast<double>(static_cast<std::size_t>(rounds) * probe.size());
    std::cout << "  bursts of " << burst << ": "
              << std::chrono::duration<double, std::micro>(Clock::now() - start).count() / asked << " ("
              << found << " of " << asked << " owners found)\n";
  }
  for (const int fd : clients) ::close(fd);
  for (const int fd : servers) ::close(fd);
  ::close(listener);
  return 0;
}
