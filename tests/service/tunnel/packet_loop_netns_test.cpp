// The packet loop alone, on a real adapter in a namespace of its own, with a plain UDP socket on
// loopback playing the server: what it counts, what it logs, and how it ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/wintun/binding.hpp"
#include "service/tunnel/packet_loop.hpp"
#include "service/tunnel/tunnel.hpp"
#include "service/tunnel/wintun_file.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_log.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnwick;
using tunnel::Counter;

namespace {

using test_support::eventually;

class PacketLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "needs root for network namespaces";
    ASSERT_FALSE(root_.path().empty());
    fs::create_directories(root_.path() / "tmp");
    ASSERT_TRUE(netns_.ok());
    // The adapter is up as soon as it is made: with IPv6 off in the namespace before that, the link
    // sends nothing of its own (no router solicitation), so the adapter carries only the tests' packets.
    ASSERT_EQ(netns_.run({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}).exit_code, 0);

    // Everything is made by a thread inside the namespace, so the adapter and sockets live there.
    std::thread([&] {
      const test_support::InNetns inside(netns_);
      ASSERT_TRUE(inside.ok());
      auto file = tunnel::extract_wintun(root_.path() / "tmp");
      ASSERT_TRUE(file) << file.error();
      auto library = wintun::Library::load(file->path());
      ASSERT_TRUE(library) << library.error().text;
      auto adapter = (*library)->create_adapter("Tarnwick", "Tarnwick");
      ASSERT_TRUE(adapter) << adapter.error().text;
      adapter_ = *adapter;
      auto session = adapter_->start_session(wintun::min_session_capacity);
      ASSERT_TRUE(session) << session.error().text;
      session_ = *session;
      server_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(server_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      socklen_t length = sizeof address;
      ::getsockname(server_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
      client_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ASSERT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      sockaddr_in mine{};
      length = sizeof mine;
      ::getsockname(client_, reinterpret_cast<sockaddr*>(&mine), &length);
      ASSERT_EQ(::connect(server_, reinterpret_cast<sockaddr*>(&mine), sizeof mine), 0);
    }).join();
    ASSERT_TRUE(session_);
    ASSERT_TRUE(netns_.ip({"addr", "add", "10.66.0.2/32", "dev", "Tarnwick"}));
    ASSERT_TRUE(netns_.ip({"link", "set", "Tarnwick", "up"}));
    ASSERT_TRUE(netns_.ip({"route", "add", "10.66.0.0/24", "dev", "Tarnwick"}));

    auto runtime = tunnel::Runtime::build(log_);
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
  }

  void TearDown() override {
    task_.abort();
    if (runtime_) runtime_->shutdown();
    session_.reset();
    adapter_.reset();
    if (server_ >= 0) ::close(server_);
  }

  // Starts the loop; the test keeps only a weak reference to the session, so that the loop's
  // end shows as the session going.
  void start() {
    tunnel::TunnelConfig config;
    config.private_key[0] = 0x40;
    config.public_key = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    config.endpoint = {tunnel::Ipv4Address{{127, 0, 0, 1}}, port_};
    auto task =
        tunnel::spawn_loop(*runtime_, log_, config, session_, counters_, tunnel::UdpSocket::adopt(client_));
    ASSERT_TRUE(task) << task.error();
    task_ = std::move(*task);
    watched_ = session_;
    session_.reset();
  }

  void server_send(std::vector<std::uint8_t> datagram) const {
    ASSERT_EQ(::send(server_, datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
  }
  // The next datagram the loop sent to the server, or empty after `within`.
  std::vector<std::uint8_t> server_receive(std::chrono::milliseconds within = 3s) const {
    if (!tarnwick::test_support::readable(server_, static_cast<int>(within.count()))) return {};
    std::vector<std::uint8_t> datagram(65536);
    const ssize_t n = ::recv(server_, datagram.data(), datagram.size(), 0);
    datagram.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return datagram;
  }
  // Sends a UDP datagram of `payload` bytes from inside the namespace into the adapter; returns
  // the length of its IP packet.
  std::size_t send_into_adapter(std::size_t payload) const {
    std::thread([&] {
      const test_support::InNetns inside(netns_);
      ASSERT_TRUE(inside.ok());
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      ::inet_pton(AF_INET, "10.66.0.1", &to.sin_addr);
      std::vector<char> bytes(payload, 'x');
      ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ::close(fd);
    }).join();
    return 20 + 8 + payload;
  }
  std::string log() const { return test_support::read_service_log(root_.path()); }

  test_support::Netns netns_{"loop"};
  test_support::TempDir root_{"tw-loop"};
  const service_log::Log log_ = test_support::service_log_under(root_.path());
  std::shared_ptr<wintun::Adapter> adapter_;
  std::shared_ptr<wintun::Session> session_;
  std::weak_ptr<wintun::Session> watched_;
  std::unique_ptr<tunnel::Runtime> runtime_;
  tunnel::LoopTask task_;
  tunnel::LoopCounters counters_;
  const Counter& rx_ = counters_.rx;
  const Counter& tx_ = counters_.tx;
  const std::shared_ptr<tunnel::ServerReach>& reached_ = counters_.reached;
  int server_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(PacketLoopTest, CountsServerDatagramsWhateverTheyHold) {
  start();
  server_send({});
  // The empty datagram is no answer; the garbage after it is one, though it decrypts to nothing.
  server_send(std::vector<std::uint8_t>(32, 0xEE));
  ASSERT_TRUE(eventually([&] { return reached_->datagrams() == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(reached_->datagrams(), 1u);
  EXPECT_TRUE(eventually([&] {
    return log().find("erreur tunnel : UnknownMessageType\n") != std::string::npos;
  })) << log();
  EXPECT_EQ(rx_->load(), 0u);
}

TEST_F(PacketLoopTest, CountsAnAdapterPacketAtOnceBeforeAnyHandshake) {
  start();
  const std::uint64_t before = tx_->load();
  const std::size_t length = send_into_adapter(100);
  ASSERT_TRUE(eventually([&] { return tx_->load() >= before + length; }));
  EXPECT_EQ(tx_->load() - before, length);
  const auto initiation = server_receive();
  ASSERT_EQ(initiation.size(), 148u);
  EXPECT_EQ(initiation[0], 1u);
  EXPECT_EQ(rx_->load(), 0u);
  EXPECT_EQ(reached_->datagrams(), 0u);
}

TEST_F(PacketLoopTest, AbortEndsTheLoopAndReleasesTheSession) {
  start();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(watched_.expired());
  EXPECT_FALSE(task_.ended());
  task_.abort();
  EXPECT_TRUE(eventually([&] { return watched_.expired(); }));
  EXPECT_TRUE(eventually([&] { return task_.ended(); }));
  EXPECT_EQ(log(), "");  // a stop is no news
}

TEST_F(PacketLoopTest, StopReturnsOnlyOnceTheLoopHasLetGoOfTheSession) {
  start();
  send_into_adapter(100);  // the loop busy with a handshake when the stop comes
  task_.stop();
  EXPECT_TRUE(watched_.expired());
  EXPECT_TRUE(task_.ended());
  task_.stop();  // a second stop finds the loop gone and returns
  EXPECT_EQ(log(), "");
}

TEST_F(PacketLoopTest, UnreachableServerIsLoggedOnceAndTheLoopGoesOn) {
  start();
  ::close(server_);
  server_ = -1;
  // The handshake for this packet meets a closed port; the socket then reports it.
  send_into_adapter(40);
  ASSERT_TRUE(eventually([&] {
    return log().find("serveur injoignable : Connection refused (os error 111)\n") != std::string::npos;
  })) << log();
  EXPECT_FALSE(watched_.expired());
  EXPECT_FALSE(task_.ended());

  // The server is back on the same port: the protocol's own retry reaches it.
  std::thread([&] {
    const test_support::InNetns inside(netns_);
    ASSERT_TRUE(inside.ok());
    server_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    ASSERT_EQ(::bind(server_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }).join();
  const auto initiation = server_receive(15s);
  ASSERT_EQ(initiation.size(), 148u) << log();
  EXPECT_EQ(initiation[0], 1u);
  EXPECT_FALSE(task_.ended());
  EXPECT_EQ(log().find("boucle de paquets"), std::string::npos) << log();
}

TEST_F(PacketLoopTest, AdapterGoneEndsTheLoopAndSaysSo) {
  start();
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(watched_.expired());
  // The device disappears under the session, as when the system removes it.
  ASSERT_TRUE(netns_.ip({"link", "del", "Tarnwick"}));
  EXPECT_TRUE(eventually([&] { return watched_.expired(); }));
  EXPECT_TRUE(task_.ended());
  EXPECT_NE(log().find("] boucle de paquets arrêtée : adaptateur : "), std::string::npos) << log();
  // Nothing of the loop is left to answer the server.
  server_send(std::vector<std::uint8_t>(32, 0xEE));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(reached_->datagrams(), 0u);
}

TEST_F(PacketLoopTest, AFloodOfBadDatagramsLeavesOneLine) {
  start();
  constexpr std::size_t kSent = 5000;
  for (std::size_t i = 0; i < kSent; ++i) server_send(std::vector<std::uint8_t>(32, 0xEE));
  // Some may be lost on the way in; many more than one reached the loop.
  ASSERT_TRUE(eventually([&] { return reached_->datagrams() >= 100; })) << reached_->datagrams();
  std::this_thread::sleep_for(200ms);
  const std::string text = log();
  const std::string line = "erreur tunnel : UnknownMessageType\n";
  const auto first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text.substr(0, 2000);
  EXPECT_FALSE(task_.ended());
}

TEST_F(PacketLoopTest, FailedSendsAreLoggedAndTheLoopGoesOn) {
  // The system refuses every datagram to the server: a send then fails with EPERM.
  const std::string rule = "udp dport " + std::to_string(port_) + " drop";
  ASSERT_EQ(netns_.run({"nft", "add table ip tw_send"}).exit_code, 0);
  ASSERT_EQ(
      netns_.run({"nft", "add chain ip tw_send out { type filter hook output priority 0 ; }"}).exit_code, 0);
  ASSERT_EQ(netns_.run({"nft", "add rule ip tw_send out " + rule}).exit_code, 0);
  start();
  const std::uint64_t before = tx_->load();
  const std::size_t length = send_into_adapter(100);
  // The packet is counted though its handshake cannot leave.
  ASSERT_TRUE(eventually([&] { return tx_->load() >= before + length; }));
  EXPECT_EQ(tx_->load() - before, length);
  EXPECT_TRUE(eventually([&] {
    return log().find("échec envoi udp : Operation not permitted (os error 1)\n") != std::string::npos;
  })) << log();
  EXPECT_FALSE(watched_.expired());

  // Once the way is open again, the protocol's own retry reaches the server.
  ASSERT_EQ(netns_.run({"nft", "delete table ip tw_send"}).exit_code, 0);
  const auto initiation = server_receive(10s);
  ASSERT_EQ(initiation.size(), 148u) << log();
  EXPECT_EQ(initiation[0], 1u);
  EXPECT_FALSE(watched_.expired());
}

}  // namespace
