// The real service's tunnel to wireguard-go over links narrower than the tunnel's datagrams: the
// system fragments them, and nothing may be lost for it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/tunnel/service_checks.hpp"
#include "tests/support/topology.hpp"

using namespace std::chrono_literals;
using namespace tarnwick::tunnel::test;
using Clock = std::chrono::steady_clock;

namespace {

// A socket of `type` bound to 10.66.0.1:`port` in the server namespace (listening, for TCP), or -1.
int bound_in_server(const Topology& t, int type, std::uint16_t port) {
  int fd = -1;
  std::thread([&] {
    if (!enter_netns(t.server())) return;
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "10.66.0.1", &address.sin_addr);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 1) != 0)) {
      ::close(fd);
      fd = -1;
    }
  }).join();
  return fd;
}

sockaddr_in tunnel_server(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "10.66.0.1", &address.sin_addr);
  return address;
}

// Bytes per second that one TCP stream from the pc carries through the tunnel to the server
// namespace, counted by the receiver over `window`. Both sides stop on their own clocks, so a
// stalled tunnel gives a small figure instead of a hang.
double tcp_rate(const Topology& t, std::chrono::milliseconds window) {
  const int listener = bound_in_server(t, SOCK_STREAM, 5301);
  if (listener < 0) return 0;
  std::size_t received = 0;
  std::thread receiver([&] {
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 10000) != 1) return;
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    std::vector<char> chunk(65536);
    for (const auto end = Clock::now() + window; Clock::now() < end;) {
      pollfd readable{peer, POLLIN, 0};
      if (::poll(&readable, 1, 50) != 1) continue;
      const ssize_t n = ::recv(peer, chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
    ::close(peer);
  });
  std::thread sender([&] {
    if (!enter_netns(t.pc())) return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = tunnel_server(5301);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      const std::vector<char> chunk(65536, 'x');
      for (const auto end = Clock::now() + window + 1s; Clock::now() < end;) {
        pollfd writable{fd, POLLOUT, 0};
        if (::poll(&writable, 1, 50) != 1) continue;
        if (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN) break;
      }
    }
    ::close(fd);
  });
  sender.join();
  receiver.join();
  ::close(listener);
  return static_cast<double>(received) / std::chrono::duration<double>(window).count();
}

bool set_link_mtu(const Topology& t, int mtu) {
  const std::vector<std::string> command = {"ip", "link", "set", "dev", "eth0", "mtu", std::to_string(mtu)};
  return t.in_pc(command).exit_code == 0 && t.in_server(command).exit_code == 0;
}

class LinkMtuTest : public ServiceWithServerTest {};

// The default tunnel MTU on a 1400-byte link: every full-size datagram is fragmented. A liveness
// bound, not a speed figure: a quarter of what the same tunnel carries at 1500 in the same run.
TEST_F(LinkMtuTest, TcpFlowsOnALinkNarrowerThanTheTunnelsDatagrams) {
  ASSERT_EQ(topology_.request(connect_request(topology_.config_text("10.66.0.0/24"), false)), kOk);
  const double at_1500 = tcp_rate(topology_, 2s);
  ASSERT_GT(at_1500, 0);
  ASSERT_TRUE(set_link_mtu(topology_, 1400));
  const double at_1400 = tcp_rate(topology_, 2s);
  EXPECT_GE(at_1400 * 4, at_1500) << "bytes/s at 1500: " << at_1500 << ", at 1400: " << at_1400;
  EXPECT_EQ(topology_.service_log().find("échec envoi udp"), std::string::npos) << topology_.service_log();
}

// A tunnel MTU of 1500 on a 1500-byte link: a 3000-byte datagram inside becomes two full-size
// fragments, each too large for the link once sealed.
TEST_F(LinkMtuTest, LargeDatagramsCrossATunnelAsWideAsTheLink) {
  std::string config = topology_.config_text("10.66.0.0/24");
  config.insert(config.find("\n\n[Peer]"), "\nMTU = 1500");
  ASSERT_EQ(topology_.request(connect_request(config, false)), kOk);
  const int receiver = bound_in_server(topology_, SOCK_DGRAM, 5302);
  ASSERT_GE(receiver, 0);
  constexpr int kDatagrams = 5;
  std::thread([&] {
    ASSERT_TRUE(enter_netns(topology_.pc()));
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = tunnel_server(5302);
    for (int i = 0; i < kDatagrams; ++i) {
      const std::string datagram(3000, static_cast<char>('a' + i));
      EXPECT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                         sizeof address),
                3000);
    }
    ::close(fd);
  }).join();
  for (int i = 0; i < kDatagrams; ++i) {
    pollfd readable{receiver, POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 10000), 1) << "datagram " << i << " lost";
    std::string got(65536, '\0');
    got.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::recv(receiver, got.data(), got.size(), 0))));
    EXPECT_EQ(got, std::string(3000, static_cast<char>('a' + i)));
  }
  ::close(receiver);
}

}  // namespace
