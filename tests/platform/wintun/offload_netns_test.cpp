// The adapter's offloads on real traffic: two namespaces, each with an adapter of this library,
// joined by a wire in user space that moves every packet one session receives into the other.
// The system hands the first adapter large TCP segments and unfinished checksums; what crosses
// the wire must be plain packets no larger than the MTU that the other side's kernel accepts,
// and the bytes must arrive whole.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/wintun/library/offload.hpp"
#include "platform/wintun/library/wintun_abi.h"
#include "tests/support/netns.hpp"
#include "tests/support/wait.hpp"

namespace tarnwick::wintun_test {
namespace {

using namespace std::chrono_literals;
constexpr int kMtu = 1420;

// The server end's address in either family, as bind and connect take it.
std::pair<sockaddr_storage, socklen_t> server_address(bool v6, std::uint16_t port) {
  sockaddr_storage address{};
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, "fd79::1", &in6->sin6_addr);
    return {address, sizeof *in6};
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&address);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  ::inet_pton(AF_INET, "10.79.0.1", &in->sin_addr);
  return {address, sizeof *in};
}

// What crossed the wire from the client's side, as seen between the sessions.
struct WireStats {
  std::size_t packets = 0;
  std::size_t largest = 0;
  std::size_t tcp_data_segments = 0;
  std::size_t tcp_with_options = 0;
  std::size_t bad_checksums = 0;
  std::size_t udp = 0;
  std::size_t icmp = 0;
};

std::uint16_t checksum(const std::uint8_t* data, std::size_t size, std::uint32_t sum = 0) {
  return wintun_library::checksum_finish(wintun_library::checksum_add({data, size}, sum));
}

// Looks at one packet: its size, its protocol, and whether its checksums hold.
void inspect(const std::uint8_t* p, std::size_t size, WireStats& stats) {
  ++stats.packets;
  stats.largest = std::max(stats.largest, size);
  if (size < 20) return;
  const bool v6 = (p[0] >> 4) == 6;
  std::size_t l4 = 0;
  std::uint8_t protocol = 0;
  std::uint32_t pseudo = 0;
  if (v6) {
    if (size < 40) return;
    l4 = 40;
    protocol = p[6];
    pseudo = wintun_library::checksum_add({p + 8, 32}, 0);
  } else {
    l4 = static_cast<std::size_t>(p[0] & 0x0F) * 4;
    protocol = p[9];
    if (checksum(p, l4) != 0) ++stats.bad_checksums;
    pseudo = wintun_library::checksum_add({p + 12, 8}, 0);
  }
  const std::size_t length = size - l4;
  pseudo += protocol + static_cast<std::uint32_t>(length);
  if (protocol == 6) {
    if (checksum(p + l4, length, pseudo) != 0) ++stats.bad_checksums;
    const std::size_t header = static_cast<std::size_t>(p[l4 + 12] >> 4) * 4;
    if (length > header) ++stats.tcp_data_segments;
    if (header > 20) ++stats.tcp_with_options;
  } else if (protocol == 17) {
    ++stats.udp;
    if (checksum(p + l4, length, pseudo) != 0) ++stats.bad_checksums;
  } else if (protocol == 1 || protocol == 58) {
    ++stats.icmp;
  }
}

class OffloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "needs root for network namespaces";
    ASSERT_TRUE(client_ns_.ok() && server_ns_.ok());
    make_side(client_ns_, "twOffC", "10.79.0.2", "fd79::2", client_);
    make_side(server_ns_, "twOffS", "10.79.0.1", "fd79::1", server_);
    ASSERT_TRUE(client_.session && server_.session);
    wire_ = std::jthread([this](std::stop_token stop) { carry(stop); });
  }
  void TearDown() override {
    wire_ = {};
    for (Side* side : {&client_, &server_}) {
      twtun_end_session(side->session);
      twtun_close_adapter(side->adapter);
    }
  }

  struct Side {
    twtun_adapter* adapter = nullptr;
    twtun_session* session = nullptr;
  };

  void make_side(const test_support::Netns& ns, const char* name, const char* v4, const char* v6,
                 Side& side) {
    std::thread([&] {
      const test_support::InNetns inside(ns);
      ASSERT_TRUE(inside.ok());
      side.adapter = twtun_create_adapter(name, "Tarnwick", nullptr);
      ASSERT_NE(side.adapter, nullptr) << twtun_last_error();
      side.session = twtun_start_session(side.adapter, TWTUN_MAX_RING_CAPACITY);
      ASSERT_NE(side.session, nullptr) << twtun_last_error();
    }).join();
    if (!side.session) return;
    ASSERT_TRUE(ns.ip({"link", "set", name, "mtu", std::to_string(kMtu), "up"}));
    ASSERT_TRUE(ns.ip({"addr", "add", std::string(v4) + "/24", "dev", name}));
    ASSERT_TRUE(ns.ip({"-6", "addr", "add", std::string(v6) + "/64", "dev", name, "nodad"}));
  }

  // Moves packets both ways until stopped, noting those from the client's side.
  void carry(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{twtun_get_read_wait_event(client_.session), POLLIN, 0},
                       {twtun_get_read_wait_event(server_.session), POLLIN, 0}};
      ::poll(fds, 2, 50);
      move(client_, server_, true);
      move(server_, client_, false);
    }
  }
  // What one side gives is handed to the other in batches, which the receiving adapter may
  // merge into large segments again.
  void move(Side& from, Side& to, bool note) {
    std::vector<const std::uint8_t*> batch;
    for (;;) {
      std::uint32_t size = 0;
      std::uint8_t* packet = twtun_receive_packet(from.session, &size);
      if (packet == nullptr) break;
      if (note) {
        const std::lock_guard lock(stats_lock_);
        inspect(packet, size, stats_);
      }
      if (std::uint8_t* room = twtun_allocate_send_packet(to.session, size)) {
        std::memcpy(room, packet, size);
        batch.push_back(room);
      }
      twtun_release_receive_packet(from.session, packet);
      if (batch.size() == 64) {
        twtun_send_packets(to.session, batch.data(), static_cast<std::uint32_t>(batch.size()));
        batch.clear();
      }
    }
    twtun_send_packets(to.session, batch.data(), static_cast<std::uint32_t>(batch.size()));
  }

  WireStats stats() {
    const std::lock_guard lock(stats_lock_);
    return stats_;
  }

  // Sends `bytes` over one TCP connection from the client's namespace to the server's and
  // returns what the server read.
  std::string tcp_transfer(bool v6, const std::string& bytes) {
    const int family = v6 ? AF_INET6 : AF_INET;
    auto [address, length] = server_address(v6, 5301);
    const int listener = server_ns_.inside([&] { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 1) != 0) {
      ::close(listener);
      return "<no listener>";
    }
    std::string received;
    std::thread reader([&] {
      if (!tarnwick::test_support::readable(listener, 10000)) return;
      const int peer = ::accept(listener, nullptr, nullptr);
      timeval timeout{10, 0};
      ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      char buffer[65536];
      for (ssize_t n; (n = ::recv(peer, buffer, sizeof buffer, 0)) > 0;)
        received.append(buffer, static_cast<std::size_t>(n));
      ::close(peer);
    });
    const int client = client_ns_.inside([&] { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), length) == 0) {
      for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::send(client, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
    }
    ::close(client);
    reader.join();
    ::close(listener);
    return received;
  }

  test_support::Netns client_ns_{"offc"};
  test_support::Netns server_ns_{"offs"};
  Side client_;
  Side server_;
  std::mutex stats_lock_;
  WireStats stats_;
  std::jthread wire_;
};

// Whether the system will hand the device TCP segments larger than its MTU (ETHTOOL_GTSO).
bool segmentation_offload_on(const test_support::Netns& ns, const char* device) {
  const int fd = ns.inside([] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  ethtool_value value{};
  value.cmd = ETHTOOL_GTSO;
  ifreq request{};
  std::strncpy(request.ifr_name, device, IFNAMSIZ - 1);
  request.ifr_data = reinterpret_cast<char*>(&value);
  const bool on = ::ioctl(fd, SIOCETHTOOL, &request) == 0 && value.data != 0;
  ::close(fd);
  return on;
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return bytes;
}

TEST_F(OffloadTest, TcpSegmentsAreCutToTheMtuWithChecksumsTheOtherKernelAccepts) {
  struct Case {
    const char* name;
    bool v6;
    std::size_t bytes;
  };
  // A single byte; several full segments and a short last one; enough for many large frames.
  const Case cases[] = {
      {"v4 one byte", false, 1}, {"v4 short last", false, 3 * 1368 + 17}, {"v4 bulk", false, 4 << 20},
      {"v6 one byte", true, 1},  {"v6 short last", true, 5 * 1348 + 3},   {"v6 bulk", true, 4 << 20}};
  // Without it every packet would already fit and nothing here would be cut.
  ASSERT_TRUE(segmentation_offload_on(client_ns_, "twOffC"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = stats();
    const std::string sent = pattern(c.bytes);
    const std::string received = tcp_transfer(c.v6, sent);
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    const auto after = stats();
    EXPECT_LE(after.largest, static_cast<std::size_t>(kMtu));
    EXPECT_EQ(after.bad_checksums, 0u);
    // Linux puts timestamps on every segment: the options are carried over to each piece.
    EXPECT_GT(after.tcp_with_options, before.tcp_with_options);
    if (c.bytes > (1u << 20)) {
      // Far more packets crossed than the kernel would have needed reads for without the cut.
      EXPECT_GE(after.tcp_data_segments - before.tcp_data_segments, c.bytes / kMtu);
    }
  }
}

TEST_F(OffloadTest, UdpAndIcmpPassUntouched) {
  // A datagram whose checksum the system may leave to the adapter, both families.
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "v6" : "v4");
    const int family = v6 ? AF_INET6 : AF_INET;
    auto [address, length] = server_address(v6, 5302);
    const int receiver = server_ns_.inside([&] { return ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), length), 0);
    const int sender = client_ns_.inside([&] { return ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    const std::string payload = pattern(1200);
    const auto before = stats();
    // The system may drop a datagram on a busy machine (its per-processor queue of received
    // packets is shared with every namespace), as the pings below may lose one of their two: it
    // is sent again until one arrives, and what arrives must be whole.
    ASSERT_TRUE(tarnwick::test_support::eventually(
        [&] {
          EXPECT_EQ(::sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&address),
                             length),
                    static_cast<ssize_t>(payload.size()));
          return tarnwick::test_support::readable(receiver, 1000);
        },
        60s, 0ms));
    std::string got(2000, '\0');
    const ssize_t n = ::recv(receiver, got.data(), got.size(), 0);
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_TRUE(got == payload);
    const auto after = stats();
    EXPECT_GT(after.udp, before.udp);
    EXPECT_EQ(after.bad_checksums, 0u);
    ::close(sender);
    ::close(receiver);
  }
  const auto before = stats();
  EXPECT_EQ(client_ns_.run({"ping", "-c", "2", "-i", "0.2", "-W", "2", "-s", "1000", "10.79.0.1"}).exit_code,
            0);
  EXPECT_EQ(client_ns_.run({"ping", "-6", "-c", "2", "-i", "0.2", "-W", "2", "fd79::1"}).exit_code, 0);
  EXPECT_GE(stats().icmp - before.icmp, 4u);
}

// Whether the running kernel can hand a TUN device large UDP segments (Linux 6.2 on).
bool kernel_has_udp_segmentation() {
  utsname name{};
  if (::uname(&name) != 0) return false;
  int major = 0, minor = 0;
  if (std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 2);
}

// The packets the device has handed over so far, counted as the system counts them: one large
// segment is one.
long long device_tx_packets(const test_support::Netns& ns, const char* device) {
  const auto out = test_support::run({"ip", "-n", ns.name(), "-s", "-j", "link", "show", "dev", device});
  std::smatch m;
  static const std::regex tx(R"("tx":\{"bytes":[0-9]+,"packets":([0-9]+))");
  return out.exit_code == 0 && std::regex_search(out.out, m, tx) ? std::stoll(m[1]) : -1;
}

// A sender that segments its own UDP (UDP_SEGMENT) reaches the other side datagram for datagram,
// each intact with its checksum; where the kernel allows, the adapter got them as one large segment.
TEST_F(OffloadTest, UdpSegmentedBySenderArrivesAsItsDatagrams) {
  constexpr std::uint16_t kSegment = 1000;
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "v6" : "v4");
    const int family = v6 ? AF_INET6 : AF_INET;
    auto [address, length] = server_address(v6, 5303);
    const int receiver = server_ns_.inside([&] { return ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    const int big = 4 << 20;
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), length), 0);
    const int sender = client_ns_.inside([&] { return ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    ASSERT_EQ(::connect(sender, reinterpret_cast<sockaddr*>(&address), length), 0);
    const std::string payload = pattern(5 * kSegment + 300);
    const auto before = stats();
    const long long device_before = device_tx_packets(client_ns_, "twOffC");
    // A send the stack must not cut on its own way down: one segmented datagram.
    iovec part{const_cast<char*>(payload.data()), payload.size()};
    char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = 103;  // UDP_SEGMENT
    header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    std::memcpy(CMSG_DATA(header), &kSegment, sizeof kSegment);
    ASSERT_EQ(::sendmsg(sender, &message, 0), static_cast<ssize_t>(payload.size())) << std::strerror(errno);
    for (std::size_t at = 0; at < payload.size(); at += kSegment) {
      ASSERT_TRUE(tarnwick::test_support::readable(receiver, 5000)) << "datagram at " << at;
      std::string got(2000, '\0');
      const ssize_t n = ::recv(receiver, got.data(), got.size(), 0);
      got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      EXPECT_TRUE(got == payload.substr(at, kSegment)) << "datagram at " << at;
    }
    const auto after = stats();
    EXPECT_GE(after.udp - before.udp, 6u);
    EXPECT_EQ(after.bad_checksums, 0u);
    EXPECT_LE(after.largest, static_cast<std::size_t>(kMtu));
    ASSERT_GE(device_before, 0);
    if (kernel_has_udp_segmentation()) {
      EXPECT_LT(device_tx_packets(client_ns_, "twOffC") - device_before, 6);
    }
    ::close(sender);
    ::close(receiver);
  }
}

}  // namespace
}  // namespace tarnwick::wintun_test
