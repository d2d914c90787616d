// Our core against Debian's wireguard-go in two network namespaces joined by a veth pair:
// namespace "ours" holds a TUN device driven by our core, namespace "theirs" the wireguard-go
// interface. Test traffic is UDP between sockets inside the two namespaces, through the tunnel.
#include "lib/wireguard/peer.hpp"
#include "tests/lib/wireguard/tunnel_harness.hpp"
#include "tests/lib/wireguard/udp.hpp"
#include "tests/support/child.hpp"
#include "tests/support/devices.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/wait.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace tarnwick::wireguard {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::Netns;
constexpr int kFirstDatagramSeconds = 12;

std::string base64(const Key& key) {
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

class WireguardGoInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and TUN";
    ours_ = std::make_unique<Netns>("wga");
    theirs_ = std::make_unique<Netns>("wgb");
    ASSERT_TRUE(ours_->ok() && theirs_->ok());
    // wireguard-go's control socket is named after its device in a folder all namespaces
    // share; the other devices live inside the two namespaces and go with them.
    wg_if_ = test_support::unique_device_name("g");
    tun_if_ = test_support::unique_device_name("t");
    const std::string our_veth = test_support::unique_device_name("va");
    const std::string their_veth = test_support::unique_device_name("vb");
    key_file_ = (keys_.path() / "their.key").string();
    // Without IPv6 the kernel sends nothing of its own (router solicitations, MLD reports)
    // into our TUN device, so only the tests' datagrams make our side start a handshake.
    ASSERT_EQ(ours_
                  ->run({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                         "net.ipv6.conf.default.disable_ipv6=1"})
                  .exit_code,
              0);
    ASSERT_TRUE(ours_->ip(
        {"link", "add", our_veth, "type", "veth", "peer", "name", their_veth, "netns", theirs_->name()}));
    ASSERT_TRUE(ours_->ip({"addr", "add", "192.168.77.1/24", "dev", our_veth}));
    ASSERT_TRUE(ours_->ip({"link", "set", our_veth, "up"}));
    ASSERT_TRUE(theirs_->ip({"addr", "add", "192.168.77.2/24", "dev", their_veth}));
    ASSERT_TRUE(theirs_->ip({"link", "set", their_veth, "up"}));

    our_key_ = x25519_generate();
    their_key_ = x25519_generate();
    std::ofstream(key_file_) << base64(their_key_) << "\n";
    ASSERT_TRUE(start_wireguard_go());
  }

  void TearDown() override {
    harness_.reset();
    stop_wireguard_go();
    theirs_.reset();
    ours_.reset();
  }

  bool start_wireguard_go() {
    // env runs wireguard-go in its own place, so the pid is wireguard-go's.
    wireguard_go_ = test_support::Child(
        theirs_->spawn({"env", "WG_PROCESS_FOREGROUND=1", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1",
                        "wireguard-go", "-f", wg_if_}),
        test_support::Child::by_signal(SIGTERM));
    if (!wireguard_go_.started()) return false;
    return eventually(
               [&] {
                 return theirs_->run({"wg", "show", wg_if_}).exit_code == 0;
               },
               5s, 50ms) &&
           configure_wireguard_go(false);
  }

  void stop_wireguard_go() { wireguard_go_.stop(); }

  // The peer learns our endpoint from our handshake unless it is told it up front.
  bool configure_wireguard_go(bool with_endpoint) {
    std::vector<std::string> set = {"wg",          "set",         wg_if_,
                                    "listen-port", "51820",       "private-key",
                                    key_file_,     "peer",        base64(x25519_public(our_key_)),
                                    "allowed-ips", "10.77.0.1/32"};
    if (with_endpoint) {
      set.push_back("endpoint");
      set.push_back("192.168.77.1:" + std::to_string(our_port_));
    }
    return theirs_->run(set).exit_code == 0 &&
           theirs_->ip({"addr", "replace", "10.77.0.2/24", "dev", wg_if_}) &&
           theirs_->ip({"link", "set", wg_if_, "mtu", "1420", "up"});
  }

  void start_our_tunnel() {
    PeerConfig config;
    config.private_key = our_key_;
    config.peer_public_key = x25519_public(their_key_);
    auto peer = Peer::create(config);
    ASSERT_TRUE(peer.has_value());
    const int tun = ours_->inside([&] { return test_support::open_tun(tun_if_); });
    const int udp = ours_->inside([] { return test::open_udp("192.168.77.1", 0, "192.168.77.2", 51820); });
    ASSERT_GE(tun, 0);
    ASSERT_GE(udp, 0);
    our_port_ = test::local_port(udp);
    ASSERT_TRUE(ours_->ip({"addr", "add", "10.77.0.1/24", "dev", tun_if_}));
    ASSERT_TRUE(ours_->ip({"link", "set", tun_if_, "mtu", "1420", "up"}));
    harness_ = std::make_unique<test::TunnelHarness>(std::move(*peer), tun, udp,
                                                     Endpoint::v4({192, 168, 77, 2}, 51820));
    our_socket_ = ours_->inside([] { return test::open_udp("10.77.0.1", 7001); });
    their_socket_ = theirs_->inside([] { return test::open_udp("10.77.0.2", 7002); });
    ASSERT_GE(our_socket_, 0);
    ASSERT_GE(their_socket_, 0);
  }

  // Sends `size` bytes from one side's socket to the other's and checks they arrive intact within
  // `seconds`. The first datagram of a tunnel waits for its handshake: on a loaded machine an
  // initiation can go unanswered once and is only sent again after the 5-second retry, so that
  // one is given time for two retries.
  bool carry(bool from_us, std::size_t size, std::uint8_t fill, int seconds = 3) {
    const int from = from_us ? our_socket_ : their_socket_;
    const int to = from_us ? their_socket_ : our_socket_;
    timeval timeout{seconds, 0};
    ::setsockopt(to, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(from_us ? 7002 : 7001);
    ::inet_pton(AF_INET, from_us ? "10.77.0.2" : "10.77.0.1", &dest.sin_addr);
    std::vector<std::uint8_t> message(size, fill);
    if (::sendto(from, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest) !=
        static_cast<ssize_t>(size))
      return false;
    std::vector<std::uint8_t> got(65536);
    const ssize_t n = ::recv(to, got.data(), got.size(), 0);
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return got == message;
  }

  bool round_trip(std::size_t size, std::uint8_t fill) {
    return carry(true, size, fill) && carry(false, size, static_cast<std::uint8_t>(fill ^ 0xff));
  }

  void drop_stale_datagrams() {
    std::vector<std::uint8_t> sink(65536);
    for (int fd : {our_socket_, their_socket_})
      while (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
      }
  }

  void close_sockets() {
    if (our_socket_ >= 0) ::close(our_socket_);
    if (their_socket_ >= 0) ::close(their_socket_);
    our_socket_ = their_socket_ = -1;
  }

  ~WireguardGoInterop() override { close_sockets(); }

  std::unique_ptr<Netns> ours_;
  std::unique_ptr<Netns> theirs_;
  std::unique_ptr<test::TunnelHarness> harness_;
  std::string wg_if_;
  std::string tun_if_;
  test_support::TempDir keys_{"tw-wg"};
  std::string key_file_;
  Key our_key_{};
  Key their_key_{};
  test_support::Child wireguard_go_;
  unsigned short our_port_ = 0;
  int our_socket_ = -1;
  int their_socket_ = -1;
};

TEST_F(WireguardGoInterop, HandshakeAndDataBothWays) {
  start_our_tunnel();
  // The first datagram waits in our queue for the handshake and then goes through.
  ASSERT_TRUE(carry(true, 100, 0x01, kFirstDatagramSeconds));
  for (std::size_t size : {1u, 15u, 16u, 17u, 500u, 1392u}) {
    EXPECT_TRUE(carry(true, size, static_cast<std::uint8_t>(size))) << size;
    EXPECT_TRUE(carry(false, size, static_cast<std::uint8_t>(size + 1))) << size;
  }
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(round_trip(1200, static_cast<std::uint8_t>(i))) << i;
  EXPECT_EQ(harness_->status().handshakes_completed, 1u);
  EXPECT_TRUE(harness_->errors().empty());
}

TEST_F(WireguardGoInterop, AnswersAHandshakeTheServerStarts) {
  start_our_tunnel();
  ASSERT_TRUE(configure_wireguard_go(true));
  // Nothing has entered our tunnel, so the one handshake is the one wireguard-go starts.
  EXPECT_EQ(harness_->status().handshakes_completed, 0u);
  ASSERT_TRUE(carry(false, 300, 0x42, kFirstDatagramSeconds));
  ASSERT_TRUE(carry(true, 300, 0x43));
  const PeerStatus s = harness_->status();
  EXPECT_EQ(s.handshakes_completed, 1u);
  EXPECT_TRUE(s.current_session.has_value());
  EXPECT_TRUE(harness_->errors().empty());
}

TEST_F(WireguardGoInterop, RekeysWhileTrafficFlows) {
  start_our_tunnel();
  ASSERT_TRUE(round_trip(1000, 0));
  const auto first = harness_->status().current_session;
  for (std::uint64_t rekey = 2; rekey <= 3; ++rekey) {
    // Our clock passes the rekey time; wireguard-go's runs on unchanged.
    harness_->advance_clock(125s);
    int trips = 0;
    bool tripped = true;
    test_support::eventually(
        [&] {
          if (harness_->status().handshakes_completed >= rekey) return true;
          tripped = round_trip(1000, static_cast<std::uint8_t>(trips));
          if (!tripped) return true;
          ++trips;
          return false;
        },
        10s, 20ms);
    ASSERT_TRUE(tripped) << "trip " << trips;
    EXPECT_EQ(harness_->status().handshakes_completed, rekey);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(round_trip(1000, static_cast<std::uint8_t>(i))) << i;
  }
  EXPECT_NE(harness_->status().current_session, first);
  EXPECT_TRUE(harness_->errors().empty());
}

TEST_F(WireguardGoInterop, RecoversAfterThePeerRestarts) {
  start_our_tunnel();
  ASSERT_TRUE(round_trip(800, 1));
  stop_wireguard_go();
  ASSERT_TRUE(start_wireguard_go());
  // The restarted peer has no session: our data is dropped until we hear nothing for 15 s of
  // our time and start a new handshake.
  EXPECT_FALSE(carry(true, 800, 2));
  harness_->advance_clock(16s);
  bool recovered = false;
  for (int i = 0; i < 5 && !recovered; ++i) {
    drop_stale_datagrams();
    recovered = round_trip(800, static_cast<std::uint8_t>(3 + i));
  }
  EXPECT_TRUE(recovered);
  EXPECT_EQ(harness_->status().handshakes_completed, 2u);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(round_trip(800, static_cast<std::uint8_t>(i)));
}

}  // namespace
}  // namespace tarnwick::wireguard
