// The real service's tunnel to Debian's wireguard-go under what a network does to it: the server's
// port unreachable for a moment, a server restart, the adapter taken away, a server that sends
// from addresses it has no claim to, and a flood of junk from the server's address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/tunnel/service_checks.hpp"
#include "tests/support/topology.hpp"
#include "tests/support/wait.hpp"

using namespace std::chrono_literals;
using namespace tarnwick::tunnel::test;

namespace {

const std::string kRejectTable = "ip tw_reject";

class LoopResilienceTest : public ServiceWithServerTest {
 protected:
  void connect_split_tunnel() {
    ASSERT_EQ(topology_.request(connect_request(topology_.config_text("10.66.0.0/24"), false)), kOk);
    ASSERT_TRUE(ping(topology_, "10.66.0.1"));
  }

  // Pings through the tunnel until one is answered, with no request to the service meanwhile.
  bool flows_again_within(std::chrono::seconds within) const {
    return tarnwick::test_support::eventually(
        [&] {
          return topology_.in_pc({"ping", "-c", "1", "-W", "1", "10.66.0.1"}).exit_code == 0;
        },
        within, 100ms);
  }

  bool nft_in_server(const std::string& command) const {
    return topology_.in_server({"nft", command}).exit_code == 0;
  }
};

TEST_F(LoopResilienceTest, TrafficFlowsAgainAfterTheServersPortWasUnreachable) {
  connect_split_tunnel();
  // The server's side answers the tunnel's datagrams with port unreachable for two seconds.
  ASSERT_TRUE(nft_in_server("add table " + kRejectTable));
  ASSERT_TRUE(nft_in_server("add chain " + kRejectTable + " in { type filter hook input priority 0 ; }"));
  ASSERT_TRUE(nft_in_server("add rule " + kRejectTable + " in udp dport 51820 reject"));
  topology_.in_pc({"ping", "-i", "0.2", "-w", "2", "10.66.0.1"});
  ASSERT_TRUE(nft_in_server("delete table " + kRejectTable));

  EXPECT_TRUE(flows_again_within(20s)) << topology_.service_log();
  const std::string log = topology_.service_log();
  const std::string line = "serveur injoignable : Connection refused (os error 111)";
  const auto first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;  // once for the whole episode
  EXPECT_EQ(log.find("boucle de paquets arrêtée"), std::string::npos) << log;
  const auto now = status(topology_);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->connected);
}

TEST_F(LoopResilienceTest, TrafficFlowsAgainAfterTheServerRestartsWithTheSameKey) {
  connect_split_tunnel();
  topology_.stop_server_peer();
  // Nothing listens on the server's port meanwhile: the tunnel's datagrams meet port unreachable.
  topology_.in_pc({"ping", "-i", "0.2", "-w", "2", "10.66.0.1"});
  ASSERT_TRUE(topology_.start_wireguard_go());

  EXPECT_TRUE(flows_again_within(20s)) << topology_.service_log();
  const auto now = status(topology_);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->connected);
}

TEST_F(LoopResilienceTest, StatusSaysNotConnectedOnceTheLoopHasEnded) {
  connect_split_tunnel();
  ASSERT_TRUE(topology_.in_pc({"ip", "link", "del", "Tarnwick"}).exit_code == 0);
  EXPECT_TRUE(eventually(
      [&] {
        const auto now = status(topology_);
        return now && !now->connected;
      },
      10s));
  EXPECT_NE(topology_.service_log().find("boucle de paquets arrêtée : adaptateur : "), std::string::npos)
      << topology_.service_log();
  // The tunnel is still there, its settings in place, to be stopped.
  EXPECT_NE(read_file(topology_.resolver_file()).find("nameserver 10.66.0.1"), std::string::npos);
  EXPECT_EQ(topology_.request(R"({"Disconnect":null})"), kOk);
  EXPECT_EQ(topology_.request(R"({"Status":null})"), kDown);
}

// A UDP socket bound to `address`:`port` in the calling thread's namespace, or -1.
int udp_socket_on(const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &where.sin_addr);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(LoopResilienceTest, PacketsFromOutsideTheAllowedPrefixesNeverReachThePc) {
  // The kernel's own source check stays out of the way, so that only the tunnel's can drop.
  for (const char* key : {"net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0"})
    ASSERT_EQ(topology_.in_pc({"sysctl", "-qw", key}).exit_code, 0);
  connect_split_tunnel();
  // The server gets an address outside 10.66.0.0/24 on its tunnel device, and sends from it.
  // wireguard-go's device is the server's only one whose name starts with "tw".
  std::istringstream links(topology_.in_server({"ip", "-o", "link", "show"}).out);
  std::string name;
  for (std::string index, device; links >> index >> device; links.ignore(1 << 16, '\n'))
    if (device.starts_with("tw")) name = device.substr(0, device.find_first_of(":@"));
  ASSERT_FALSE(name.empty());
  ASSERT_EQ(topology_.in_server({"ip", "addr", "add", "192.168.77.7/32", "dev", name}).exit_code, 0);

  constexpr std::uint16_t kPort = 5400;
  int listener = -1;
  std::thread([&] {
    if (enter_netns(topology_.pc())) listener = udp_socket_on("0.0.0.0", kPort);
  }).join();
  ASSERT_GE(listener, 0);
  const auto before = status(topology_);
  ASSERT_TRUE(before);

  std::thread([&] {
    ASSERT_TRUE(enter_netns(topology_.server()));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    ::inet_pton(AF_INET, "10.66.0.2", &to.sin_addr);
    for (const char* from : {"192.168.77.7", "10.66.0.1"}) {
      const int fd = udp_socket_on(from, 0);
      ASSERT_GE(fd, 0) << from;
      ::sendto(fd, from, std::strlen(from), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      ::close(fd);
    }
  }).join();

  // The allowed one, sent last, arrives; the other was never delivered before it, nor after.
  std::vector<std::string> got;
  while (tarnwick::test_support::readable(listener, got.empty() ? 5000 : 500)) {
    char buffer[64] = {};
    const ssize_t n = ::recv(listener, buffer, sizeof buffer, 0);
    if (n > 0) got.emplace_back(buffer, static_cast<std::size_t>(n));
  }
  ::close(listener);
  EXPECT_EQ(got, std::vector<std::string>{"10.66.0.1"});
  const auto after = status(topology_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->rx - before->rx, 20u + 8u + std::strlen("10.66.0.1"));  // only the allowed one counts
}

// The port the service's tunnel socket has on the pc's side, from its line "10.77.0.1:<port>
// 10.77.0.2:51820".
std::optional<std::uint16_t> tunnel_port(const Topology& t) {
  std::istringstream words(t.in_pc({"ss", "-Hnu", "dst", "10.77.0.2:51820"}).out);
  // "10.77.0.1:PORT", or "10.77.0.1%eth0:PORT" for the socket held to its uplink.
  for (std::string word; words >> word;)
    if (word.starts_with("10.77.0.1:") || word.starts_with("10.77.0.1%"))
      return static_cast<std::uint16_t>(std::stoul(word.substr(word.rfind(':') + 1)));
  return std::nullopt;
}

// Sends `count` junk datagrams from 10.77.0.2:51820, the server's own address and port, to the
// pc's `port`, about 100,000 a second. Runs in the calling thread's namespace.
bool send_junk_as_the_server(std::uint16_t port, std::size_t count) {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) return false;
  std::array<std::uint8_t, sizeof(iphdr) + sizeof(udphdr) + 32> datagram{};
  auto* ip = reinterpret_cast<iphdr*>(datagram.data());
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->tot_len = htons(static_cast<std::uint16_t>(datagram.size()));
  ::inet_pton(AF_INET, "10.77.0.2", &ip->saddr);
  ::inet_pton(AF_INET, "10.77.0.1", &ip->daddr);
  auto* udp = reinterpret_cast<udphdr*>(datagram.data() + sizeof(iphdr));
  udp->source = htons(51820);
  udp->dest = htons(port);
  udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + 32));
  std::fill(datagram.begin() + sizeof(iphdr) + sizeof(udphdr), datagram.end(), 0xEE);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = ip->daddr;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 1000 == 0) std::this_thread::sleep_until(start + 10us * i);
    if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) <
        0) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

// The longest time between two answered pings of `ping -D` output, the first and last included.
double longest_gap_seconds(const std::string& output) {
  std::vector<double> times;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("[") && line.find("bytes from") != std::string::npos)
      times.push_back(std::stod(line.substr(1)));
  if (times.size() < 2) return 1e9;
  double longest = 0;
  for (std::size_t i = 1; i < times.size(); ++i) longest = std::max(longest, times[i] - times[i - 1]);
  return longest;
}

TEST_F(LoopResilienceTest, AFloodOfJunkFromTheServersAddressNeitherFillsTheLogNorStallsTheTunnel) {
  connect_split_tunnel();
  const auto port = tunnel_port(topology_);
  ASSERT_TRUE(port);
  const std::string log_before = topology_.service_log();

  std::string pings;
  std::thread pinger([&] {
    pings = topology_.in_pc({"ping", "-D", "-n", "-i", "0.1", "-W", "1", "-w", "7", "10.66.0.1"}).out;
  });
  std::this_thread::sleep_for(1s);
  bool sent = false;
  std::thread([&] {
    sent = enter_netns(topology_.server()) && send_junk_as_the_server(*port, 300'000);
  }).join();
  pinger.join();
  ASSERT_TRUE(sent);

  const std::string log_after = topology_.service_log();
  EXPECT_TRUE(log_after.starts_with(log_before)) << "the log was rotated";
  EXPECT_LE(log_after.size() - log_before.size(), 64u * 1024);
  EXPECT_NE(log_after.find("erreur tunnel : UnknownMessageType", log_before.size()), std::string::npos);
  EXPECT_LE(longest_gap_seconds(pings), 1.0) << pings;
}

TEST_F(LoopResilienceTest, JunkCountedJustBeforeADisconnectHasItsRepeatsLogged) {
  connect_split_tunnel();
  const auto port = tunnel_port(topology_);
  ASSERT_TRUE(port);
  bool sent = false;
  std::thread([&] { sent = enter_netns(topology_.server()) && send_junk_as_the_server(*port, 1000); }).join();
  ASSERT_TRUE(sent);
  const std::string first = "erreur tunnel : UnknownMessageType";
  ASSERT_TRUE(eventually([&] { return topology_.service_log().find(first) != std::string::npos; }));
  // Well within the period after which the loop's tick would have written the count.
  EXPECT_EQ(topology_.request(R"({"Disconnect":null})"), kOk);
  static const std::regex repeats("erreur tunnel : [1-9][0-9]* répétitions en [0-9]+ s\n");
  EXPECT_TRUE(eventually([&] {
    const std::string log = topology_.service_log();
    return std::regex_search(log.substr(log.find(first)), repeats);
  })) << topology_.service_log();
}

}  // namespace
