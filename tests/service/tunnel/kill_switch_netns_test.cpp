// The kill switch of the real service, seen from the pc namespace: it is gone after a failed
// start, a kill switch that cannot be installed fails the Connect and leaves nothing behind, it
// goes before the routes at Disconnect, with everything else before the service reports it has
// stopped, and after a resume from sleep; it dies with a killed service (whose adapter and routes
// the next start's clean-up removes), and in a full tunnel it blocks DNS and IPv6 that would leave
// outside the adapter while the tunnel's own traffic flows.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "tests/service/tunnel/service_checks.hpp"
#include "tests/service/tunnel/tool_wrappers.hpp"
#include "tests/support/build_folder.hpp"
#include "tests/support/child.hpp"
#include "tests/support/login_manager.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/service_log.hpp"
#include "tests/support/topology.hpp"

using namespace std::chrono_literals;
using namespace tarnwick::tunnel::test;
using tarnwick::test_support::count;
using tarnwick::test_support::FakeLoginManager;

namespace {

struct UdpOutcome {
  int send_error = 0;     // errno of the pc's send, 0 when the system took the datagram
  bool received = false;  // the listener in the server namespace got it
};

// One DNS-sized datagram from the pc to `address`:`port`, where a socket in the server
// namespace listens. A datagram the pc's firewall drops fails its send at once (EPERM); one that
// was sent is waited for at the listener.
UdpOutcome udp_send(const Topology& t, const std::string& address, std::uint16_t port) {
  const bool v6 = address.find(':') != std::string::npos;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
    length = sizeof(sockaddr_in);
  }
  const int family = v6 ? AF_INET6 : AF_INET;
  const int give_up = ::eventfd(0, EFD_CLOEXEC);
  std::promise<bool> bound;
  UdpOutcome outcome;
  std::thread listener([&] {
    int fd = -1;
    if (enter_netns(t.server())) fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0;
    bound.set_value(ok);
    if (ok) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {give_up, POLLIN, 0}};
      if (::poll(fds, 2, 5000) > 0 && (fds[0].revents & POLLIN)) {
        char buffer[512];
        outcome.received = ::recv(fd, buffer, sizeof buffer, 0) > 0;
      }
    }
    if (fd >= 0) ::close(fd);
  });
  if (bound.get_future().get()) {
    std::thread([&] {
      int fd = -1;
      if (enter_netns(t.pc())) fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      // A query for "example." of type A, as a resolver would send it.
      const unsigned char query[] = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x07, 'e',  'x',  'a',  'm',  'p',
                                     'l',  'e',  0x00, 0x00, 0x01, 0x00, 0x01};
      if (fd < 0 ||
          ::sendto(fd, query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&storage), length) < 0)
        outcome.send_error = fd < 0 ? EBADF : errno;
      if (fd >= 0) ::close(fd);
    }).join();
  } else {
    outcome.send_error = EADDRNOTAVAIL;
  }
  if (outcome.send_error != 0) {
    const std::uint64_t one = 1;
    (void)!::write(give_up, &one, sizeof one);
  }
  listener.join();
  ::close(give_up);
  return outcome;
}

bool ping6(const Topology& t, const std::string& address) {
  return t.in_pc({"ping", "-6", "-c", "2", "-i", "0.2", "-W", "2", address}).exit_code == 0;
}

const std::string kRunningReported = "16 4 69 0 0 0 0\n";
const std::string kStoppedReported = "16 1 69 0 0 0 0\n";

// What a tunnel leaves in the pc namespace besides its adapter: routes through it or to the
// server, the tunnel's resolver, nftables tables.
struct Leftovers {
  std::string routes;
  std::string resolver;
  std::string tables;
  bool operator==(const Leftovers&) const = default;
};

Leftovers leftovers(const Topology& t) { return {routes(t), read_file(t.resolver_file()), nft_tables(t)}; }

std::ostream& operator<<(std::ostream& out, const Leftovers& l) {
  return out << "routes:\n" << l.routes << "resolver:\n" << l.resolver << "tables:\n" << l.tables;
}

// Another engine's live kill switch in the pc namespace, held by a program of its own until the
// object goes: its sublayers stand where the service's would go.
class ForeignKillSwitch {
 public:
  explicit ForeignKillSwitch(const Topology& t) {
    int out = -1;
    holder_ = tarnwick::test_support::Child(tarnwick::test_support::spawn(
        {"ip", "netns", "exec", t.pc(),
         (tarnwick::test_support::build_bin() / "tw_kill_switch_holder").string(), "10.77.0.2", "1"},
        -1, &out));
    if (!holder_.started()) return;
    // The holder prints "ready" once its session is committed; the read ends with its output.
    std::string said;
    char c = 0;
    while (said.find('\n') == std::string::npos && ::read(out, &c, 1) == 1) said += c;
    ::close(out);
    ready_ = said == "ready\n";
  }
  bool ready() const { return ready_; }
  void stop() { holder_.stop(); }

 private:
  tarnwick::test_support::Child holder_;
  bool ready_ = false;
};

using KillSwitchTest = TopologyTest;

TEST_F(KillSwitchTest, ServerThatNeverAnswersLeavesNoFiltersBehind) {
  ASSERT_TRUE(topology_.start_service());
  auto reply = std::async(std::launch::async, [&] {
    return topology_.request(connect_request(topology_.config_text("0.0.0.0/0"), true));
  });
  // The filters are in place during the wait for the server, which begins once they are: the table
  // comes in one batch with its rules, after the adapter and routes that may take long on a loaded
  // machine, so the wait is for the table itself, or for a Connect that ended without one.
  const auto connect_ended = [&] { return reply.wait_for(0s) == std::future_status::ready; };
  ASSERT_TRUE(eventually([&] { return !nft_tables(topology_).empty() || connect_ended(); }, 120s));
  EXPECT_NE(nft_tables(topology_), "") << topology_.service_log();
  EXPECT_FALSE(ping(topology_, "10.77.0.254"));
  EXPECT_EQ(reply.get(), failure("NO_HANDSHAKE"));
  // ...and gone with the failed start.
  EXPECT_EQ(nft_tables(topology_), "");
  EXPECT_TRUE(in_order(topology_.service_log(), {"connect début (killswitch=true)", "kill switch activé",
                                                 "aucun paquet reçu du serveur (10 s) : abandon"}));
  EXPECT_TRUE(ping(topology_, "10.77.0.254"));
  EXPECT_TRUE(eventually([&] { return !has_adapter(topology_); }));
}

TEST_F(KillSwitchTest, DisconnectRemovesTheFiltersBeforeAnyRoute) {
  ToolWrappers tools(topology_.root() / "system32");
  ASSERT_TRUE(tools.ok());
  topology_.use_system32(tools.dir());
  ASSERT_TRUE(topology_.start_wireguard_go());
  ASSERT_TRUE(topology_.start_service());
  ASSERT_EQ(topology_.request(connect_request(topology_.config_text("0.0.0.0/0"), true)), kOk);
  const std::string tables = nft_tables(topology_);
  ASSERT_NE(tables, "");

  // The journal does see the table when a tool runs while it is in place.
  tools.mark("probe");
  ASSERT_EQ(
      topology_.in_pc({(tools.dir() / "netsh").string(), "interface", "ipv4", "show", "route"}).exit_code, 0);
  const auto probe = tools.journal_after("probe");
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].tables, tables);

  tools.mark("disconnect");
  EXPECT_EQ(topology_.request(R"({"Disconnect":null})"), kOk);
  const auto teardown = tools.journal_after("disconnect");
  ASSERT_FALSE(teardown.empty());
  EXPECT_EQ(teardown.front().call, "route delete 10.77.0.2 mask 255.255.255.255 metric 5");
  for (const auto& entry : teardown) EXPECT_EQ(entry.tables, "") << entry.call;
  EXPECT_TRUE(eventually([&] { return !has_adapter(topology_); }));
}

TEST_F(KillSwitchTest, KillSwitchThatCannotBeInstalledFailsTheConnectAndLeavesNothing) {
  ASSERT_TRUE(topology_.start_wireguard_go());
  ASSERT_TRUE(topology_.start_service());
  const Leftovers before_foreign = leftovers(topology_);
  ForeignKillSwitch foreign(topology_);
  ASSERT_TRUE(foreign.ready());
  const Leftovers before = leftovers(topology_);
  ASSERT_NE(before.tables, "");

  // The sublayer is the foreign session's: "already exists" (0x80320009).
  const std::string error = "ajout sous-couche WFP : 2150760457";
  EXPECT_EQ(topology_.request(connect_request(topology_.config_text("0.0.0.0/0"), true)),
            failure("kill switch : " + error));
  EXPECT_TRUE(in_order(topology_.service_log(), {"connect début (killswitch=true)", "réseau configuré",
                                                 "kill switch échec : " + error}));
  EXPECT_EQ(topology_.service_log().find("run_loop lancé"), std::string::npos);
  // Adapter, routes (the server's host route included), resolver and tables are as they were.
  EXPECT_TRUE(eventually([&] { return !has_adapter(topology_); }));
  EXPECT_EQ(leftovers(topology_), before);
  EXPECT_EQ(topology_.request(R"({"Status":null})"), kDown);

  foreign.stop();
  EXPECT_TRUE(eventually([&] { return leftovers(topology_) == before_foreign; }));
  // With the sublayer free again the same request brings the tunnel up.
  EXPECT_EQ(topology_.request(connect_request(topology_.config_text("0.0.0.0/0"), true)), kOk);
  EXPECT_NE(nft_tables(topology_), "");
}

// Stop and shutdown end the service, a resume only cuts the tunnel, whether `sc` sends its event
// or the machine wakes as the login manager tells the service manager; each removes the adapter,
// routes, DNS setting and filters of a tunnel with the kill switch, and a stopped service reports
// STOPPED only after all of it. The whole teardown comes before that state, so its wait is a
// liveness bound that a loaded machine keeps.
struct EndingControl {
  const char* name;
  std::vector<std::string> sc_arguments;  // none: the login manager announces a sleep and the wake
  bool service_ends;
};

void PrintTo(const EndingControl& control, std::ostream* out) { *out << control.name; }

class KillSwitchUnderServiceManagerTest : public KillSwitchTest,
                                          public ::testing::WithParamInterface<EndingControl> {};

TEST_P(KillSwitchUnderServiceManagerTest, TearsTheTunnelDown) {
  ToolWrappers tools(topology_.root() / "system32", {}, topology_.reported_states_file());
  ASSERT_TRUE(tools.ok());
  topology_.use_system32(tools.dir());
  const bool from_login_manager = GetParam().sc_arguments.empty();
  std::optional<FakeLoginManager> login_manager;
  if (from_login_manager) {
    ASSERT_TRUE(login_manager.emplace().ok());
  }
  ASSERT_TRUE(topology_.start_wireguard_go());
  ASSERT_TRUE(topology_.start_service_via_sc());
  if (from_login_manager) {
    ASSERT_TRUE(login_manager->wait_for_listeners(1, 10s));
  }
  const Leftovers before = leftovers(topology_);
  ASSERT_EQ(topology_.request(connect_request(topology_.config_text("0.0.0.0/0"), true)), kOk);
  ASSERT_TRUE(has_adapter(topology_));
  const Leftovers up = leftovers(topology_);
  ASSERT_NE(up.tables, "");
  ASSERT_NE(up.routes.find("dev Tarnwick"), std::string::npos) << up;
  ASSERT_NE(up.resolver.find("10.66.0.1"), std::string::npos) << up;

  tools.mark("control");
  if (from_login_manager) {
    ASSERT_TRUE(login_manager->announce(true));
    ASSERT_TRUE(login_manager->announce(false));
  } else {
    ASSERT_EQ(topology_.sc(GetParam().sc_arguments).exit_code, 0);
  }
  if (GetParam().service_ends) {
    ASSERT_TRUE(eventually(
        [&] {
          return topology_.sc({"query", "TarnwickService"}).out.find("STOPPED") != std::string::npos;
        },
        60s));
    // Reported once, and last: every step of the teardown still saw only RUNNING.
    EXPECT_EQ(read_file(topology_.reported_states_file()), kRunningReported + kStoppedReported);
  } else {
    EXPECT_TRUE(eventually([&] { return topology_.request(R"({"Status":null})") == kDown; }, 60s));
    EXPECT_EQ(read_file(topology_.reported_states_file()), kRunningReported);
    EXPECT_EQ(count(topology_.service_log(), "] réveil détecté — nettoyage du tunnel résiduel\n"), 1u);
  }
  EXPECT_TRUE(eventually([&] { return !has_adapter(topology_); }));
  EXPECT_EQ(leftovers(topology_), before);
  const auto teardown = tools.journal_after("control");
  ASSERT_FALSE(teardown.empty());
  EXPECT_EQ(teardown.front().call, "route delete 10.77.0.2 mask 255.255.255.255 metric 5");
  for (const auto& entry : teardown) {
    EXPECT_EQ(entry.tables, "") << entry.call;
    EXPECT_EQ(entry.watched, kRunningReported) << entry.call;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Controls, KillSwitchUnderServiceManagerTest,
    ::testing::Values(EndingControl{"Stop", {"stop", "TarnwickService"}, true},
                      EndingControl{"Shutdown", {"control", "TarnwickService", "5"}, true},
                      EndingControl{"ResumeFromSleep", {"control", "TarnwickService", "13", "18"}, false},
                      EndingControl{"ResumeAsTheLoginManagerTells", {}, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(KillSwitchTest, KilledServiceLosesItsFiltersAtOnceAndTheNextStartRemovesTheOrphan) {
  ASSERT_TRUE(topology_.start_wireguard_go());
  ASSERT_TRUE(topology_.start_service());
  ASSERT_EQ(topology_.request(connect_request(topology_.config_text("0.0.0.0/0"), true)), kOk);
  ASSERT_NE(nft_tables(topology_), "");

  topology_.kill_service(SIGKILL);
  EXPECT_EQ(nft_tables(topology_), "");
  EXPECT_TRUE(ping(topology_, "10.77.0.254"));
  EXPECT_TRUE(has_adapter(topology_));
  const std::string left = topology_.in_pc({"ip", "-4", "route"}).out;
  EXPECT_NE(left.find("0.0.0.0/1 dev Tarnwick"), std::string::npos) << left;
  EXPECT_NE(left.find("128.0.0.0/1 dev Tarnwick"), std::string::npos) << left;
  const std::size_t log_before = topology_.service_log().size();

  // The next start, in service mode through the service manager, cleans up before it listens.
  ASSERT_TRUE(topology_.start_service_via_sc());
  const std::string log = topology_.service_log().substr(log_before);
  EXPECT_TRUE(in_order(log, {"netsh interface ipv4 delete route 0.0.0.0/1 interface=\"Tarnwick\"",
                             "netsh interface ipv4 delete route 128.0.0.0/1 interface=\"Tarnwick\"",
                             "netsh interface ipv6 delete route ::/0 interface=\"Tarnwick\"",
                             "nettoyage orphelin : adaptateur résiduel supprimé (API wintun)"}));
  EXPECT_TRUE(eventually([&] { return !has_adapter(topology_); }));
  const std::string after = routes(topology_);
  EXPECT_EQ(after.find("Tarnwick"), std::string::npos) << after;
  EXPECT_EQ(topology_.request(R"({"Status":null})"), kDown);
  topology_.stop_sc_service();
}

TEST_F(KillSwitchTest, FullTunnelBlocksOutsideDnsAndIpv6WhileTheTunnelCarriesTraffic) {
  ASSERT_TRUE(topology_.add_ipv6());
  ASSERT_TRUE(topology_.start_wireguard_go());
  ASSERT_TRUE(topology_.start_service());
  // Before the tunnel, the outside resolver and the IPv6 neighbour are reachable.
  ASSERT_TRUE(udp_send(topology_, "10.77.0.254", 53).received);
  ASSERT_TRUE(ping6(topology_, "fd77::2"));

  ASSERT_EQ(topology_.request(connect_request(topology_.config_text("0.0.0.0/0"), true)), kOk);
  // 10.77.0.0/24 stays on eth0 (its own route is narrower than the tunnel's halves): blocked.
  const auto outside = udp_send(topology_, "10.77.0.254", 53);
  EXPECT_EQ(outside.send_error, EPERM);
  EXPECT_FALSE(outside.received);
  const auto outside6 = udp_send(topology_, "fd77::2", 53);
  EXPECT_EQ(outside6.send_error, EPERM);
  EXPECT_FALSE(outside6.received);
  EXPECT_FALSE(ping6(topology_, "fd77::2"));
  // The tunnel's resolver and traffic go through.
  const auto inside = udp_send(topology_, "10.66.0.1", 53);
  EXPECT_EQ(inside.send_error, 0);
  EXPECT_TRUE(inside.received);
  EXPECT_TRUE(ping(topology_, "10.66.0.1"));
  EXPECT_TRUE(topology_.tcp_round_trip(1u << 20));

  EXPECT_EQ(topology_.request(R"({"Disconnect":null})"), kOk);
  EXPECT_TRUE(udp_send(topology_, "10.77.0.254", 53).received);
  EXPECT_TRUE(ping6(topology_, "fd77::2"));
}

}  // namespace
