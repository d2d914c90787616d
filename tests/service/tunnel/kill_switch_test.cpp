/*
 * Tests enable_kill_switch two ways: against wfp::FailingApi, which records each call and can fail
 * a chosen one, and against real traffic between network namespaces. The KillSwitch fixture builds
 * a client namespace, moves the test thread into it, and brings up a TUN device with IPv4 and IPv6
 * addresses; that device's interface index becomes the tunnel condition. The structural tests
 * check the exact call order, the sublayer and filter fields, and the rollback at every failure
 * point, and they confirm that closing the engine empties the namespace's ruleset.
 * KillSwitchTraffic adds server and outside namespaces over veth pairs, and check() runs each
 * probe before the kill switch is on, while it is on, and after its engine is closed.
 */
#include "service/tunnel/kill_switch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/errors/os_error.hpp"
#include "tests/service/tunnel/failing_api.hpp"
#include "tests/support/build_folder.hpp"
#include "tests/support/child.hpp"
#include "tests/support/devices.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_log.hpp"
#include "tests/support/wait.hpp"

namespace wfp = tarnwick::wfp;
using tarnwick::test_support::Child;
using tarnwick::test_support::InNetns;
using tarnwick::test_support::Netns;
using tarnwick::test_support::read_file;
using tarnwick::test_support::TempDir;
using tarnwick::tunnel::enable_kill_switch;

namespace {

// The endpoint passed to every enable call; the traffic tests give the server namespace this same
// address, and its hex form 0xC0000201 (C0=192, 00=0, 02=2, 01=1) appears in the expected server
// condition.
const tarnwick::net::Ipv4Address kServer{{192, 0, 2, 1}};
// Used both to open the TUN device and in the ip commands, and if_nametoindex resolves it to the
// index the filters match on.
constexpr const char* kTun = "tw-tun";

// A socket address from text, IPv4 or IPv6.
struct Address {
  // Big enough for either family, and zero-initialised so fields address() never sets, such as the
  // IPv6 flow info and scope id, stay zero.
  sockaddr_storage storage{};
  // The size handed to bind, sendto and connect: that of the concrete sockaddr_in or sockaddr_in6.
  socklen_t length = 0;
  int family = 0;
};
Address address(const std::string& ip, std::uint16_t port) {
  Address a;
  if (ip.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr);
    a.length = sizeof(sockaddr_in);
    a.family = AF_INET;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr);
    a.length = sizeof(sockaddr_in6);
    a.family = AF_INET6;
  }
  return a;
}

// Returns -1 when bind fails, and a TCP socket comes back already listening. SO_REUSEADDR lets the
// fixed ports 5000, 5001 and 6000 be bound again by the next test's fixture.
int bound_socket(int type, const std::string& ip, std::uint16_t port) {
  const Address a = address(ip, port);
  const int fd = ::socket(a.family, type | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // IPV6_V6ONLY keeps the "::" socket on port 5000 to IPv6 only, so IPv4 datagrams to port 5000 in
  // the outside namespace go to host_udp_ rather than host_udp6_.
  if (a.family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
    ::close(fd);
    return -1;
  }
  // The backlog lets tcp_connects finish its handshake against these sockets without accept ever
  // being called.
  if (type == SOCK_STREAM) ::listen(fd, 8);
  return fd;
}

// Reads back the port the kernel picked for a socket bound to port 0, which is how the loopback
// probes find their receivers.
std::uint16_t port_of(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  return ntohs(s.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&s)->sin_port
                                      : reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
}

using tarnwick::test_support::readable;

// Whether a datagram got through is judged by its arrival; a send that the filter drops fails at
// once, so the wait only matters for packets that pass.
bool datagram_arrives(int receiver, const std::string& ip, std::uint16_t port,
                      std::uint16_t source_port = 0) {
  const Address to = address(ip, port);
  const int fd = ::socket(to.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A fixed source port is only used for the DHCP probe, which must leave from local port 68 to
  // match the permit filter on that port.
  if (source_port != 0) {
    const Address from = address(to.family == AF_INET ? "0.0.0.0" : "::", source_port);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&from.storage), from.length);
  }
  // Counts as sent only when all five probe bytes were accepted.
  const bool sent =
      ::sendto(fd, "probe", 5, 0, reinterpret_cast<const sockaddr*>(&to.storage), to.length) == 5;
  ::close(fd);
  // The long wait is spent only when the send went out; a refused send still gets a short look in
  // case something already sits in the receiver.
  bool got = readable(receiver, sent ? 1000 : 100);
  char buf[64];
  while (readable(receiver, 0)) ::recv(receiver, buf, sizeof buf, 0);
  return got;
}

// A packet written into the tunnel's adapter comes out of its file descriptor.
bool reaches_tunnel(int tun, const std::string& ip, std::uint16_t port) {
  const Address to = address(ip, port);
  const int fd = ::socket(to.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool sent =
      ::sendto(fd, "probe", 5, 0, reinterpret_cast<const sockaddr*>(&to.storage), to.length) == 5;
  ::close(fd);
  // Gives up after 1000 ms when the send went out and after 100 ms when it failed, checking the
  // device in 50 ms slices.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sent ? 1000 : 100);
  unsigned char packet[2048];
  while (std::chrono::steady_clock::now() < deadline) {
    if (!readable(tun, 50)) continue;
    // Reads one whole packet per call from the TUN descriptor, with no extra header before the IP
    // header, since the version nibble is taken from byte 0.
    const ssize_t n = ::read(tun, packet, sizeof packet);
    // Other packets (router solicitations and the like) may come out too: look for ours.
    if (to.family == AF_INET && n >= 20 && (packet[0] >> 4) == 4 &&
        std::memcmp(packet + 16, &reinterpret_cast<const sockaddr_in*>(&to.storage)->sin_addr, 4) == 0)
      return true;
    // The destination address is at byte 16 of an IPv4 header and byte 24 of an IPv6 header, hence
    // the minimum lengths of 20 and 40 before comparing.
    if (to.family == AF_INET6 && n >= 40 && (packet[0] >> 4) == 6 &&
        std::memcmp(packet + 24, &reinterpret_cast<const sockaddr_in6*>(&to.storage)->sin6_addr, 16) == 0)
      return true;
  }
  return false;
}

// Non-blocking, so a connect that is blocked or never answered costs at most the 1000 ms poll.
// Success means connect returned 0 at once, or the socket became writable with SO_ERROR 0.
bool tcp_connects(const std::string& ip, std::uint16_t port) {
  const Address to = address(ip, port);
  const int fd = ::socket(to.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to.storage), to.length) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    ok = ::poll(&p, 1, 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
  ::close(fd);
  return ok;
}

// The client namespace with a TUN device standing for the adapter. The tests' own thread works
// inside it.
class KillSwitch : public ::testing::Test {
 protected:
  // The order matters: the test thread enters the namespace before the TUN device is opened and
  // before its index is looked up, so both happen in the client namespace. "nodad" makes the IPv6
  // address usable at once instead of waiting for duplicate address detection.
  void SetUp() override {
    ASSERT_TRUE(client_.ok()) << "needs root and iproute2";
    inside_ = std::make_unique<InNetns>(client_);
    ASSERT_TRUE(inside_->ok());
    tun_ = tarnwick::test_support::open_tun(kTun);
    ASSERT_GE(tun_, 0) << tarnwick::platform::system_error_text(errno);
    ASSERT_TRUE(client_.ip({"link", "set", kTun, "up"}));
    ASSERT_TRUE(client_.ip({"addr", "add", "10.66.0.2/32", "dev", kTun}));
    ASSERT_TRUE(client_.ip({"-6", "addr", "add", "fd00:66::2/128", "dev", kTun, "nodad"}));
    if_index_ = ::if_nametoindex(kTun);
    ASSERT_NE(if_index_, 0u);
  }
  // Closes the TUN descriptor while still inside the namespace, then leaves it by destroying the
  // InNetns.
  void TearDown() override {
    if (tun_ >= 0) ::close(tun_);
    inside_.reset();
  }
  // Any "table" in the namespace's ruleset counts as installed state, so every test expects none
  // once the engine is closed.
  bool ruleset_empty() const { return client_.ruleset().find("table") == std::string::npos; }

  // The service log goes to a private folder for every test.
  const tarnwick::test_support::ScratchLog log_{"tw-ks"};
  Netns client_{"ks-c"};
  // Declared after client_, so it is destroyed first and the thread leaves the namespace before
  // the Netns is torn down.
  std::unique_ptr<InNetns> inside_;
  int tun_ = -1;
  std::uint32_t if_index_ = 0;
};

TEST_F(KillSwitch, InstallsTheFiltersInOrder) {
  wfp::FailingApi api;
  auto engine = enable_kill_switch(api, log_.log(), kServer, if_index_);
  ASSERT_TRUE(engine.has_value()) << engine.error();
  // The endpoint is logged in dotted form from kServer before anything is installed.
  EXPECT_EQ(log_.text().find("] kill switch : endpoint 192.0.2.1\n") != std::string::npos, true)
      << log_.text();

  // One transaction holds everything: the IPv4 sublayer and its five filters, then the IPv6
  // sublayer and its three, then the commit.
  const std::vector<std::string> calls = {
      "engine_open",
      "transaction_begin",
      "sublayer_add {D18C9DAE-BFC0-40D2-5E6F-7A8B9C0D1E2F}",
      "filter_add {6A1B2C3D-4E5F-4A6B-8C9D-0E1F2A3B4C6F}",
      "filter_add {7B2C3D4E-5F6A-4B7C-9D0E-1F2A3B4C5D6E}",
      "filter_add {6A1B2C3D-4E5F-4A6B-8C9D-0E1F2A3B4C5D}",
      "filter_add {8C3D4E5F-6A7B-4C8D-0E1F-2A3B4C5D6E7F}",
      "filter_add {9D4E5F6A-7B8C-4D9E-1F2A-3B4C5D6E7F80}",
      "sublayer_add {E29DAE0F-BFC1-41D3-6F70-8B9C0D1E2F30}",
      "filter_add {AE5F6A7B-8C9D-4EAF-2B3C-4D5E6F7A8BA1}",
      "filter_add {AE5F6A7B-8C9D-4EAF-2B3C-4D5E6F7A8B9C}",
      "filter_add {C07B8C9D-AEBF-40C1-4D5E-6F7A8B9C0D1E}",
      "transaction_commit",
  };
  EXPECT_EQ(api.calls(), calls);

  // Both sublayers carry the same display name and weight, and neither has a provider.
  ASSERT_EQ(api.sublayers().size(), 2u);
  for (const auto& s : api.sublayers()) {
    EXPECT_EQ(s.display.name, u"Tarnwick kill switch");
    EXPECT_TRUE(s.display.description.empty());
    EXPECT_EQ(s.weight, 0xFFFF);
    EXPECT_EQ(s.flags, 0u);
    EXPECT_FALSE(s.provider_key.has_value());
    EXPECT_TRUE(s.provider_data.empty());
  }

  const wfp::Condition tunnel{wfp::kConditionInterfaceIndex, wfp::MatchType::equal, if_index_};
  const wfp::Condition server{wfp::kConditionIpRemoteAddress, wfp::MatchType::equal,
                              wfp::V4AddrAndMask{0xC0000201, 0xFFFFFFFF}};
  // The loopback permit matches a flags condition with all bits of the value 1 set, rather than an
  // address.
  const wfp::Condition loopback{wfp::kConditionFlags, wfp::MatchType::flags_all_set, std::uint32_t{1}};
  const wfp::Condition dhcp{wfp::kConditionIpLocalPort, wfp::MatchType::equal, std::uint16_t{68}};
  const auto v4 = wfp::kLayerOutboundTransportV4, v6 = wfp::kLayerOutboundTransportV6;
  const auto s4 = tarnwick::tunnel::kKillSwitchSublayerV4, s6 = tarnwick::tunnel::kKillSwitchSublayerV6;
  struct Expected {
    wfp::Guid layer, sublayer;
    std::uint64_t weight;
    std::uint32_t flags;
    wfp::ActionType action;
    std::vector<wfp::Condition> conditions;
  };
  const auto permit = wfp::ActionType::permit, block = wfp::ActionType::block;
  // Permits go into the kill switch's own sublayers at weight 4096 with flags 8, and each family
  // ends with a block at weight 1 with no conditions in the universal sublayer. The IPv6 list has
  // neither the server permit nor the DHCP permit.
  const Expected expected[] = {
      {v4, s4, 4096, 8, permit, {tunnel}},
      {v4, s4, 4096, 8, permit, {server}},
      {v4, s4, 4096, 8, permit, {loopback}},
      {v4, s4, 4096, 8, permit, {dhcp}},
      {v4, wfp::kSublayerUniversal, 1, 0, block, {}},
      {v6, s6, 4096, 8, permit, {tunnel}},
      {v6, s6, 4096, 8, permit, {loopback}},
      {v6, wfp::kSublayerUniversal, 1, 0, block, {}},
  };
  ASSERT_EQ(api.filters().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& f = api.filters()[i];
    SCOPED_TRACE("filter " + std::to_string(i + 1));
    EXPECT_EQ(f.layer_key, expected[i].layer);
    EXPECT_EQ(f.sublayer_key, expected[i].sublayer);
    EXPECT_EQ(f.weight, wfp::Value{expected[i].weight});
    EXPECT_EQ(f.flags, expected[i].flags);
    EXPECT_EQ(f.action, expected[i].action);
    EXPECT_EQ(f.conditions, expected[i].conditions);
    EXPECT_EQ(f.display.name, u"Tarnwick kill switch");
    EXPECT_FALSE(f.provider_key.has_value());
    EXPECT_EQ(f.raw_context, 0u);
  }

  // Even through FailingApi the rules really land in the namespace, and engine_close on the same
  // api removes them all.
  EXPECT_FALSE(ruleset_empty());
  EXPECT_EQ(api.engine_close(*engine), wfp::kSuccess);
  EXPECT_TRUE(ruleset_empty()) << client_.ruleset();
}

TEST_F(KillSwitch, EveryFailingStepLeavesNothing) {
  using Op = wfp::FailingApi::Op;
  struct Case {
    Op op;
    int call;
    wfp::Result code;
    const char* error;
    std::vector<std::string> last_calls;
  };
  // The expected tail for a failure inside the transaction: it is aborted, and then the engine is
  // closed.
  const std::vector<std::string> abort_close = {"transaction_abort", "engine_close"};
  // Each case fails one call, and the call numbers reach every sublayer_add (1–2) and filter_add
  // (1–8). A failed engine_open leaves nothing to close, while failures of transaction_begin and
  // transaction_commit close the engine without an abort.
  const Case cases[] = {
      {Op::engine_open, 1, 5, "ouverture moteur WFP : 5", {"engine_open"}},
      {Op::transaction_begin,
       1,
       wfp::kFwpTimeout,
       "transaction WFP : 2150760466",
       {"transaction_begin", "engine_close"}},
      {Op::sublayer_add, 1, wfp::kFwpAlreadyExists, "ajout sous-couche WFP : 2150760457", abort_close},
      {Op::filter_add, 1, 5, "ajout filtre WFP : 5", abort_close},
      {Op::filter_add, 2, 5, "ajout filtre WFP : 5", abort_close},
      {Op::filter_add, 3, 5, "ajout filtre WFP : 5", abort_close},
      {Op::filter_add, 4, wfp::kFwpInvalidWeight, "ajout filtre WFP : 2150760485", abort_close},
      {Op::filter_add, 5, 5, "ajout filtre WFP : 5", abort_close},
      {Op::sublayer_add, 2, wfp::kErrorAccessDenied, "ajout sous-couche WFP : 5", abort_close},
      {Op::filter_add, 6, 5, "ajout filtre WFP : 5", abort_close},
      {Op::filter_add, 7, 5, "ajout filtre WFP : 5", abort_close},
      {Op::filter_add, 8, 5, "ajout filtre WFP : 5", abort_close},
      {Op::transaction_commit,
       1,
       wfp::kErrorFail,
       "commit WFP : 2147500037",
       {"transaction_commit", "engine_close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A fresh api for every case, so call counts and records start from zero.
    wfp::FailingApi api;
    api.fail(c.op, c.call, c.code);
    auto engine = enable_kill_switch(api, log_.log(), kServer, if_index_);
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error(), c.error);
    const auto& calls = api.calls();
    // Keeps the tail subtraction below from stepping before the first call.
    ASSERT_GE(calls.size(), c.last_calls.size());
    EXPECT_EQ(
        std::vector<std::string>(calls.end() - static_cast<std::ptrdiff_t>(c.last_calls.size()), calls.end()),
        c.last_calls);
    // In the abort cases the failing call sits third from the end. The records include it, so
    // failing filter_add call 4 leaves four filter records and a "filter_add" before the abort.
    if (c.last_calls.size() == 2 && c.last_calls[0] == "transaction_abort") {
      // Nothing is added after the failing step.
      const std::string failed = calls[calls.size() - 3];
      EXPECT_TRUE(failed.starts_with(c.op == Op::sublayer_add ? "sublayer_add" : "filter_add")) << failed;
      EXPECT_EQ(static_cast<int>(c.op == Op::sublayer_add ? api.sublayers().size() : api.filters().size()),
                c.call);
    }
    EXPECT_TRUE(ruleset_empty()) << client_.ruleset();
  }
  // The endpoint line comes first in every attempt, the failure text is the caller's to log.
  const std::string log = log_.text();
  std::size_t lines = 0;
  // Advancing one past each match counts every endpoint line; all 13 cases log one, the
  // engine_open failure included.
  for (std::size_t at = 0; (at = log.find("kill switch : endpoint 192.0.2.1\n", at)) != std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, std::size(cases)) << log;
}

// Both sublayer_add calls return kFwpNotFound, yet enabling goes on to commit and the rules stay
// installed.
TEST_F(KillSwitch, NotFoundFromASublayerAddCountsAsSuccess) {
  wfp::FailingApi api;
  api.fail(wfp::FailingApi::Op::sublayer_add, 1, wfp::kFwpNotFound, true);
  api.fail(wfp::FailingApi::Op::sublayer_add, 2, wfp::kFwpNotFound, true);
  auto engine = enable_kill_switch(api, log_.log(), kServer, if_index_);
  ASSERT_TRUE(engine.has_value()) << engine.error();
  EXPECT_EQ(api.calls().back(), "transaction_commit");
  EXPECT_FALSE(ruleset_empty());
}

// A second namespace holds the server, a third the rest of the world (a LAN host, a resolver, a
// DHCP server and, in split mode, the default gateway), each behind its own veth.
class KillSwitchTraffic : public KillSwitch {
 protected:
  void SetUp() override {
    KillSwitch::SetUp();
    // An ASSERT failure in the base SetUp only returns from that function, so this check stops the
    // derived setup from going on.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server_.ok() && outside_.ok());
    // Each peer end is named to-c, which is allowed because the two ends live in different
    // namespaces.
    ASSERT_TRUE(
        client_.ip({"link", "add", "to-s", "type", "veth", "peer", "name", "to-c", "netns", server_.name()}));
    ASSERT_TRUE(client_.ip(
        {"link", "add", "to-o", "type", "veth", "peer", "name", "to-c", "netns", outside_.name()}));
    ASSERT_TRUE(client_.ip({"link", "set", "to-s", "up"}));
    ASSERT_TRUE(client_.ip({"link", "set", "to-o", "up"}));
    ASSERT_TRUE(server_.ip({"link", "set", "to-c", "up"}));
    ASSERT_TRUE(outside_.ip({"link", "set", "to-c", "up"}));
    ASSERT_TRUE(client_.ip({"addr", "add", "192.0.2.2/24", "dev", "to-s"}));
    ASSERT_TRUE(server_.ip({"addr", "add", "192.0.2.1/24", "dev", "to-c"}));
    ASSERT_TRUE(client_.ip({"addr", "add", "198.51.100.2/24", "dev", "to-o"}));
    ASSERT_TRUE(client_.ip({"-6", "addr", "add", "fd00:1::2/64", "dev", "to-o", "nodad"}));
    ASSERT_TRUE(outside_.ip({"addr", "add", "198.51.100.1/24", "dev", "to-c"}));
    ASSERT_TRUE(outside_.ip({"-6", "addr", "add", "fd00:1::1/64", "dev", "to-c", "nodad"}));
    // An address of the wider world, reached through the outside gateway when not tunnelled.
    ASSERT_TRUE(outside_.ip({"addr", "add", "203.0.113.7/32", "dev", "lo"}));
    ASSERT_TRUE(outside_.ip({"-6", "addr", "add", "2001:db8::7/128", "dev", "lo"}));
    // Routes in the outside namespace lead back to the server subnet and the tunnel's IPv6 range
    // through the client.
    ASSERT_TRUE(outside_.ip({"route", "add", "192.0.2.0/24", "via", "198.51.100.2"}));
    ASSERT_TRUE(outside_.ip({"-6", "route", "add", "fd00:66::/64", "via", "fd00:1::2"}));

    {
      // A socket stays in the namespace it was created in, so these receivers keep working after
      // the scope switches the thread back.
      InNetns in(server_);
      server_udp_ = bound_socket(SOCK_DGRAM, "0.0.0.0", 5000);
      server_tcp_ = bound_socket(SOCK_STREAM, "0.0.0.0", 5001);
    }
    {
      InNetns in(outside_);
      host_udp_ = bound_socket(SOCK_DGRAM, "0.0.0.0", 5000);
      host_tcp_ = bound_socket(SOCK_STREAM, "0.0.0.0", 5001);
      resolver_ = bound_socket(SOCK_DGRAM, "0.0.0.0", 53);
      dhcp_server_ = bound_socket(SOCK_DGRAM, "0.0.0.0", 67);
      host_udp6_ = bound_socket(SOCK_DGRAM, "::", 5000);
    }
    // Created in the client namespace, where the test thread already is.
    loopback_ = bound_socket(SOCK_DGRAM, "127.0.0.1", 0);
    loopback6_ = bound_socket(SOCK_DGRAM, "::1", 0);
    inbound_ = bound_socket(SOCK_DGRAM, "0.0.0.0", 6000);
    inbound_tcp_ = bound_socket(SOCK_STREAM, "0.0.0.0", 6001);
    for (int fd : {server_udp_, server_tcp_, host_udp_, host_tcp_, resolver_, dhcp_server_, host_udp6_,
                   loopback_, loopback6_, inbound_, inbound_tcp_})
      ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    for (int fd : {server_udp_, server_tcp_, host_udp_, host_tcp_, resolver_, dhcp_server_, host_udp6_,
                   loopback_, loopback6_, inbound_, inbound_tcp_})
      if (fd >= 0) ::close(fd);
    KillSwitch::TearDown();
  }

  void full_tunnel() {
    // Two /1 routes together cover all of IPv4 and are more specific than any default route.
    ASSERT_TRUE(client_.ip({"route", "add", "0.0.0.0/1", "dev", kTun}));
    ASSERT_TRUE(client_.ip({"route", "add", "128.0.0.0/1", "dev", kTun}));
    ASSERT_TRUE(client_.ip({"-6", "route", "add", "::/0", "dev", kTun}));
    // A host route keeps the server's own address on to-s, out of the tunnel.
    ASSERT_TRUE(client_.ip({"route", "add", "192.0.2.1/32", "dev", "to-s"}));
  }
  void split_tunnel() {
    ASSERT_TRUE(client_.ip({"route", "add", "10.99.0.0/16", "dev", kTun}));
    ASSERT_TRUE(client_.ip({"route", "add", "default", "via", "198.51.100.1"}));
    ASSERT_TRUE(client_.ip({"-6", "route", "add", "default", "via", "fd00:1::1"}));
  }

  struct Probe {
    const char* what;
    std::function<bool()> passes;
    bool with_kill_switch;
  };
  // Everything passes without the kill switch, only what it permits while it is on, and
  // everything again once its engine is closed.
  void check(const std::vector<Probe>& probes) {
    for (const auto& p : probes) EXPECT_TRUE(p.passes()) << p.what << " (no kill switch)";
    auto engine = enable_kill_switch(log_.log(), kServer, if_index_);
    ASSERT_TRUE(engine.has_value()) << engine.error();
    for (const auto& p : probes)
      EXPECT_EQ(p.passes(), p.with_kill_switch) << p.what << "\n" << client_.ruleset();
    wfp::Api().engine_close(*engine);
    EXPECT_TRUE(ruleset_empty()) << client_.ruleset();
    for (const auto& p : probes) EXPECT_TRUE(p.passes()) << p.what << " (engine closed)";
  }

  // With the kill switch on, only the server, DHCP from port 68, loopback and inbound datagrams
  // pass. Inbound TCP fails because the handshake's reply is outbound traffic toward to-o.
  std::vector<Probe> common_probes() {
    return {
        {"UDP to the server", [this] { return datagram_arrives(server_udp_, "192.0.2.1", 5000); }, true},
        {"TCP to the server", [] { return tcp_connects("192.0.2.1", 5001); }, true},
        {"UDP to a LAN host", [this] { return datagram_arrives(host_udp_, "198.51.100.1", 5000); }, false},
        {"TCP to a LAN host", [] { return tcp_connects("198.51.100.1", 5001); }, false},
        {"DNS to a resolver outside the tunnel",
         [this] { return datagram_arrives(resolver_, "198.51.100.1", 53); }, false},
        {"DHCP from port 68", [this] { return datagram_arrives(dhcp_server_, "198.51.100.1", 67, 68); },
         true},
        {"IPv4 loopback", [this] { return datagram_arrives(loopback_, "127.0.0.1", port_of(loopback_)); },
         true},
        {"IPv6 loopback", [this] { return datagram_arrives(loopback6_, "::1", port_of(loopback6_)); }, true},
        {"IPv6 outside the adapter", [this] { return datagram_arrives(host_udp6_, "fd00:1::1", 5000); },
         false},
        {"inbound datagram from outside",
         [this] {
           // The sender runs in the outside namespace for this probe only; the scope returns the
           // thread to the client before the next probe.
           InNetns in(outside_);
           return datagram_arrives(inbound_, "198.51.100.2", 6000);
         },
         true},
        {"inbound TCP, whose answer goes back outside",
         [this] {
           InNetns in(outside_);
           return tcp_connects("198.51.100.2", 6001);
         },
         false},
    };
  }

  Netns server_{"ks-s"};
  Netns outside_{"ks-o"};
  int server_udp_ = -1, server_tcp_ = -1, host_udp_ = -1, host_tcp_ = -1, resolver_ = -1, dhcp_server_ = -1,
      host_udp6_ = -1, loopback_ = -1, loopback6_ = -1, inbound_ = -1, inbound_tcp_ = -1;
};

TEST_F(KillSwitchTraffic, FullTunnel) {
  full_tunnel();
  auto probes = common_probes();
  probes.push_back(
      {"IPv4 through the tunnel", [this] { return reaches_tunnel(tun_, "203.0.113.7", 5000); }, true});
  probes.push_back(
      {"IPv6 through the tunnel", [this] { return reaches_tunnel(tun_, "2001:db8::7", 5000); }, true});
  check(probes);
}

TEST_F(KillSwitchTraffic, SplitTunnel) {
  split_tunnel();
  auto probes = common_probes();
  probes.push_back({"an allowed prefix, through the tunnel",
                    [this] { return reaches_tunnel(tun_, "10.99.0.5", 5000); }, true});
  probes.push_back({"IPv4 outside the allowed prefixes",
                    [this] { return datagram_arrives(host_udp_, "203.0.113.7", 5000); }, false});
  probes.push_back({"IPv6 through the default gateway",
                    [this] { return datagram_arrives(host_udp6_, "2001:db8::7", 5000); }, false});
  check(probes);
}

// A kill switch held by another process blocks a second one, and goes with that process.
TEST_F(KillSwitch, SecondKillSwitchFailsAndAKilledHolderLeavesNothing) {
  // The holder is a separate binary from the build folder, which the test runs in the client
  // namespace with the endpoint and the interface index.
  const std::string holder = (tarnwick::test_support::build_bin() / "tw_kill_switch_holder").string();
  ASSERT_TRUE(std::filesystem::exists(holder)) << holder;
  int out = -1;
  Child holding(client_.spawn({holder, "192.0.2.1", std::to_string(if_index_)}, &out));
  ASSERT_TRUE(holding.started());

  std::string line;
  char c;
  while (readable(out, 10'000) && ::read(out, &c, 1) == 1 && c != '\n') line += c;
  ::close(out);
  ASSERT_EQ(line, "ready");
  // The holder's rules show up in the ruleset with the owner flag.
  EXPECT_NE(client_.ruleset().find("flags owner"), std::string::npos) << client_.ruleset();

  wfp::FailingApi api;
  auto second = enable_kill_switch(api, log_.log(), kServer, if_index_);
  ASSERT_FALSE(second.has_value());
  // The second kill switch fails at its first sublayer_add and rolls back through abort and close.
  EXPECT_EQ(second.error(), "ajout sous-couche WFP : 2150760457");
  EXPECT_EQ(api.calls(), (std::vector<std::string>{"engine_open", "transaction_begin",
                                                   "sublayer_add {D18C9DAE-BFC0-40D2-5E6F-7A8B9C0D1E2F}",
                                                   "transaction_abort", "engine_close"}));

  // Once the holder is stopped, the rules it held are gone and a new kill switch can be installed
  // with the real API.
  ASSERT_TRUE(holding.stop());
  EXPECT_TRUE(ruleset_empty()) << client_.ruleset();

  auto third = enable_kill_switch(log_.log(), kServer, if_index_);
  EXPECT_TRUE(third.has_value()) << third.error();
}

}  // namespace
