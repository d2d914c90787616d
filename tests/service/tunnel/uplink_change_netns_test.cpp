// The real service's tunnel to Debian's wireguard-go, a router between them, when the pc's way
// out changes under it: another uplink with another address, a new lease, a better default
// route, no address at all for longer than the protocol waits, a path narrower than the tunnel's
// datagrams. The tunnel carries traffic again on its own, leaks nothing meanwhile with the kill
// switch on, and leaves the network as it found it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/tunnel/routed_server.hpp"
#include "tests/service/tunnel/service_checks.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/proc_info.hpp"
#include "tests/support/topology.hpp"
#include "tests/support/wait.hpp"

using namespace std::chrono_literals;
using namespace tarnwick::tunnel::test;
using tarnwick::test_support::Netns;

namespace {

const std::string kEndpoint = "10.88.0.2:51820";

// What a tunnel may leave in the pc namespace besides its adapter.
struct NetworkState {
  std::string routes;  // both families
  std::string rules;   // both families
  std::string links;
  std::string tables;
  std::string resolver;
  bool operator==(const NetworkState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const NetworkState& s) {
  return out << "routes:\n"
             << s.routes << "rules:\n"
             << s.rules << "links:\n"
             << s.links << "tables:\n"
             << s.tables << "resolver:\n"
             << s.resolver;
}

// The routes' lines in order: a link that comes back lists its link-local route after the others'.
std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// The links in brief: the full listing names the peer's namespace, and `ip` fails to name it while
// any other namespace on the machine is half made ("Peer netns reference is invalid").
NetworkState network_state(const Topology& t) {
  return {sorted_lines(routes(t)), t.in_pc({"ip", "-4", "rule"}).out + t.in_pc({"ip", "-6", "rule"}).out,
          t.in_pc({"ip", "-br", "link", "show"}).out, nft_tables(t), read_file(t.resolver_file())};
}

// Counts the IPv4 packets that one nftables rule matches at one hook, in the namespace that `run`
// runs its commands in; the table goes with the counter.
class PacketCounter {
 public:
  using Runner = std::function<tarnwick::test_support::RunResult(const std::vector<std::string>&)>;
  PacketCounter(Runner run, const std::string& hook, std::vector<std::string> rule) : run_(std::move(run)) {
    rule.insert(rule.begin(), {"nft", "add", "rule", "ip", "probe", "at"});
    rule.push_back("counter");
    ok_ = run_({"nft", "add", "table", "ip", "probe"}).exit_code == 0 &&
          run_({"nft", "add", "chain", "ip", "probe", "at", "{ type filter hook " + hook + " priority 0; }"})
                  .exit_code == 0 &&
          run_(rule).exit_code == 0;
  }
  ~PacketCounter() { (void)run_({"nft", "delete", "table", "ip", "probe"}); }
  PacketCounter(const PacketCounter&) = delete;
  PacketCounter& operator=(const PacketCounter&) = delete;
  bool ok() const { return ok_; }
  std::optional<std::uint64_t> packets() const {
    return counted_packets(run_({"nft", "list", "chain", "ip", "probe", "at"}).out);
  }

 private:
  Runner run_;
  bool ok_ = false;
};

// On the router, the packets that come from the pc for anywhere but the server.
PacketCounter clear_traffic(const Netns& router) {
  return PacketCounter([&router](const auto& argv) { return router.run(argv); }, "prerouting",
                       {"iifname", "{ \"eth0\", \"eth2\" }", "ip", "daddr", "!=", "10.88.0.2"});
}

// One way the pc's uplink changes, the commands (in the pc namespace) that make it, the way to
// the server once the system has followed it, and the commands that put the pc's own network back
// as it was before the Connect.
struct UplinkChange {
  const char* name;
  const char* allowed_ips;
  bool kill_switch;
  std::vector<std::vector<std::string>> before;  // before the Connect
  std::vector<std::vector<std::string>> change;
  const char* server_route;  // in what `ip route get` says of the server then
  std::vector<std::vector<std::string>> undo;
};

void PrintTo(const UplinkChange& c, std::ostream* out) { *out << c.name; }

using Commands = std::vector<std::vector<std::string>>;

// The default route moves to the second uplink, then the first uplink loses its address.
const Commands kToSecondUplink = {{"ip", "route", "replace", "default", "via", "10.78.0.254", "dev", "eth1"},
                                  {"ip", "address", "del", "10.77.0.1/24", "dev", "eth0"}};
const Commands kBackFromSecondUplink = {
    {"ip", "address", "add", "10.77.0.1/24", "dev", "eth0"},
    {"ip", "route", "replace", "default", "via", "10.77.0.254", "dev", "eth0"}};
// A new lease in another subnet, as a DHCP client puts it: the old address goes (and the routes
// with it), the new one comes with its default route.
const Commands kNewLease = {{"ip", "address", "del", "10.77.0.1/24", "dev", "eth0"},
                            {"ip", "address", "add", "10.79.0.1/24", "dev", "eth0"},
                            {"ip", "route", "add", "default", "via", "10.79.0.254", "dev", "eth0"}};
const Commands kBackFromNewLease = {{"ip", "address", "del", "10.79.0.1/24", "dev", "eth0"},
                                    {"ip", "address", "add", "10.77.0.1/24", "dev", "eth0"},
                                    {"ip", "route", "add", "default", "via", "10.77.0.254", "dev", "eth0"}};
// A cable plugged in while the first uplink stays up: its default route is the better one.
const Commands kWorseFirstDefault = {
    {"ip", "route", "replace", "default", "via", "10.77.0.254", "dev", "eth0", "metric", "600"},
    {"ip", "route", "del", "default", "via", "10.77.0.254", "dev", "eth0", "metric", "0"}};
const Commands kBetterSecondDefault = {
    {"ip", "route", "add", "default", "via", "10.78.0.254", "dev", "eth1", "metric", "100"}};
const Commands kNoSecondDefault = {{"ip", "route", "del", "default", "via", "10.78.0.254", "dev", "eth1"}};

// A cable (metric 100) and Wi-Fi (metric 600), the tunnel on the cable; then the cable's link
// goes down with its address kept, as the kernel leaves it: its routes go without a route notice.
const Commands kCableAndWifi = {
    {"ip", "route", "replace", "default", "via", "10.77.0.254", "dev", "eth0", "metric", "100"},
    {"ip", "route", "del", "default", "via", "10.77.0.254", "dev", "eth0", "metric", "0"},
    {"ip", "route", "add", "default", "via", "10.78.0.254", "dev", "eth1", "metric", "600"}};
const Commands kCablePulled = {{"ip", "link", "set", "eth0", "down"}};
const Commands kCableBack = {
    {"ip", "link", "set", "eth0", "up"},
    {"ip", "route", "add", "default", "via", "10.77.0.254", "dev", "eth0", "metric", "100"}};

const char* const kOverSecondUplink = "via 10.78.0.254 dev eth1";
const char* const kOverNewLease = "via 10.79.0.254 dev eth0";

const UplinkChange kChanges[] = {
    {"FullTunnelToASecondUplink",
     "0.0.0.0/0",
     false,
     {},
     kToSecondUplink,
     kOverSecondUplink,
     kBackFromSecondUplink},
    {"FullTunnelToASecondUplinkWithKillSwitch",
     "0.0.0.0/0",
     true,
     {},
     kToSecondUplink,
     kOverSecondUplink,
     kBackFromSecondUplink},
    {"FullTunnelToABetterDefaultRoute", "0.0.0.0/0", false, kWorseFirstDefault, kBetterSecondDefault,
     kOverSecondUplink, kNoSecondDefault},
    {"FullTunnelCablePulledWifiUp", "0.0.0.0/0", false, kCableAndWifi, kCablePulled, kOverSecondUplink,
     kCableBack},
    {"FullTunnelCablePulledWifiUpWithKillSwitch", "0.0.0.0/0", true, kCableAndWifi, kCablePulled,
     kOverSecondUplink, kCableBack},
    {"SplitTunnelCablePulledWifiUp", "10.66.0.0/24", false, kCableAndWifi, kCablePulled, kOverSecondUplink,
     kCableBack},
    {"SplitTunnelCablePulledWifiUpWithKillSwitch", "10.66.0.0/24", true, kCableAndWifi, kCablePulled,
     kOverSecondUplink, kCableBack},
    {"SplitTunnelOnANewLease", "10.66.0.0/24", false, {}, kNewLease, kOverNewLease, kBackFromNewLease},
    {"SplitTunnelOnANewLeaseWithKillSwitch",
     "10.66.0.0/24",
     true,
     {},
     kNewLease,
     kOverNewLease,
     kBackFromNewLease},
};

class UplinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "needs root for network namespaces";
    ASSERT_TRUE(topology_.ok());
    ASSERT_TRUE(router_.ok());
    ASSERT_TRUE(route_server_through(topology_, router_));
    ASSERT_TRUE(add_second_uplink(topology_, router_));
    // The new lease's subnet, on the first uplink's side of the router.
    ASSERT_EQ(router_.run({"ip", "address", "add", "10.79.0.254/24", "dev", "eth0"}).exit_code, 0);
    // The router takes from each uplink only the sources that uplink leads back to, as a provider
    // does: a datagram from the old address through the new uplink goes nowhere.
    ASSERT_EQ(router_.run({"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=1"}).exit_code, 0);
    for (const char* device : {"eth0", "eth2"})
      ASSERT_EQ(
          router_.run({"sysctl", "-qw", std::string("net.ipv4.conf.") + device + ".rp_filter=1"}).exit_code,
          0);
    ASSERT_TRUE(topology_.start_wireguard_go());
    ASSERT_TRUE(topology_.start_service());
  }

  bool in_pc_all(const Commands& commands) const {
    for (const auto& command : commands) {
      const auto result = topology_.in_pc(command);
      if (result.exit_code != 0) {
        ADD_FAILURE() << result.out;
        return false;
      }
    }
    return true;
  }

  // Pings through the tunnel until one is answered, with no request to the service meanwhile.
  bool flows_again_within(std::chrono::seconds within) const {
    return tarnwick::test_support::eventually(
        [&] {
          return topology_.in_pc({"ping", "-c", "1", "-W", "1", "10.66.0.1"}).exit_code == 0;
        },
        within, 100ms);
  }

  std::string connect(const UplinkChange& c) const {
    return topology_.request(connect_request(topology_.config_text(c.allowed_ips, kEndpoint), c.kill_switch));
  }

  // Disconnects, then expects the pc's network as it was `before` the Connect.
  void disconnect_leaves(const NetworkState& before) const {
    EXPECT_EQ(topology_.request(R"({"Disconnect":null})"), kOk);
    EXPECT_TRUE(eventually([&] { return !has_adapter(topology_); }));
    EXPECT_TRUE(eventually([&] { return network_state(topology_) == before; }, 60s))
        << network_state(topology_) << "\nbefore:\n"
        << before;
  }

  Topology topology_;
  Netns router_{"rtr"};
};

class UplinkChangeTest : public UplinkTest, public ::testing::WithParamInterface<UplinkChange> {};

TEST_P(UplinkChangeTest, TrafficFlowsAgainOnItsOwnAndDisconnectLeavesTheNetworkAsItWas) {
  const UplinkChange& c = GetParam();
  ASSERT_TRUE(in_pc_all(c.before));
  const NetworkState before = network_state(topology_);
  const PacketCounter clear = clear_traffic(router_);
  ASSERT_TRUE(clear.ok());
  ASSERT_EQ(connect(c), kOk) << topology_.service_log();
  ASSERT_TRUE(ping(topology_, "10.66.0.1"));
  const auto clear_before = clear.packets();
  ASSERT_TRUE(clear_before);

  // A probe for an address outside the tunnel's prefixes, and outside the router's links, goes
  // all the while; in a split tunnel without the kill switch it would leave in clear. A ping that
  // finds no route at the moment sends nothing; the others count.
  int probes_sent = 0;
  std::jthread prober([&](std::stop_token done) {
    while (c.kill_switch && !done.stop_requested()) {
      const std::string out = topology_.in_pc({"ping", "-n", "-c", "1", "-W", "1", "10.99.0.1"}).out;
      if (out.find("1 packets transmitted") != std::string::npos) ++probes_sent;
    }
  });
  ASSERT_TRUE(in_pc_all(c.change));
  // The way to the server has moved (in a full tunnel, once the host route has followed the
  // default route): the old source address is gone, or leads nowhere through the new uplink.
  EXPECT_TRUE(eventually(
      [&] {
        return topology_.in_pc({"ip", "-4", "route", "get", "10.88.0.2"}).out.find(c.server_route) !=
               std::string::npos;
      },
      20s))
      << topology_.in_pc({"ip", "-4", "route"}).out;
  EXPECT_TRUE(flows_again_within(20s)) << topology_.service_log();
  prober.request_stop();
  prober.join();
  const auto now = status(topology_);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->connected);
  if (c.kill_switch) {
    EXPECT_GT(probes_sent, 0);
    EXPECT_EQ(clear.packets(), clear_before);
  }

  EXPECT_EQ(topology_.request(R"({"Disconnect":null})"), kOk);
  EXPECT_TRUE(eventually([&] { return !has_adapter(topology_); }));
  EXPECT_FALSE(std::filesystem::exists(topology_.folders().programdata() / "Tarnwick" / "server_route"));
  ASSERT_TRUE(in_pc_all(c.undo));
  // The link-local IPv6 routes of a link that lost its address may take a moment to return.
  EXPECT_TRUE(eventually([&] { return network_state(topology_) == before; }, 60s))
      << network_state(topology_) << "\nbefore:\n"
      << before;
}

INSTANTIATE_TEST_SUITE_P(Changes, UplinkChangeTest, ::testing::ValuesIn(kChanges),
                         [](const auto& change_info) { return std::string(change_info.param.name); });

// In the pc, the datagrams for the server's port that the system routes into the adapter.
PacketCounter datagrams_into_adapter(const Topology& t) {
  return PacketCounter([&t](const auto& argv) { return t.in_pc(argv); }, "output",
                       {"oifname", "Tarnwick", "udp", "dport", "51820"});
}

// The only uplink's link goes down with its address kept: the route to the server falls to the
// full tunnel's halves, and the tunnel's own datagrams must not go round through its adapter.
TEST_F(UplinkTest, AFullTunnelWhoseOnlyUplinkIsDownSendsNothingIntoItsOwnAdapter) {
  const UplinkChange full{"full", "0.0.0.0/0", false, {}, {}, "", {}};
  const NetworkState before = network_state(topology_);
  ASSERT_EQ(connect(full), kOk) << topology_.service_log();
  ASSERT_TRUE(ping(topology_, "10.66.0.1"));
  const auto counted_before = status(topology_);
  ASSERT_TRUE(counted_before);
  const double cpu_before = tarnwick::test_support::cpu_seconds(topology_.service_pid());
  {
    const PacketCounter into_adapter = datagrams_into_adapter(topology_);
    ASSERT_TRUE(into_adapter.ok());
    ASSERT_TRUE(in_pc_all({{"ip", "link", "set", "eth0", "down"}}));
    // Traffic keeps coming into the tunnel meanwhile, one packet a second.
    (void)topology_.in_pc({"ping", "-c", "5", "-i", "1", "-W", "1", "10.66.0.1"});
    const auto looped = into_adapter.packets();
    ASSERT_TRUE(looped);
    EXPECT_LE(*looped, 100u);
  }
  EXPECT_LE(tarnwick::test_support::cpu_seconds(topology_.service_pid()) - cpu_before, 1.0);
  const auto counted_after = status(topology_);
  ASSERT_TRUE(counted_after);
  EXPECT_LE(counted_after->tx - counted_before->tx, 1u << 20);

  ASSERT_TRUE(in_pc_all({{"ip", "link", "set", "eth0", "up"},
                         {"ip", "route", "add", "default", "via", "10.77.0.254", "dev", "eth0"}}));
  EXPECT_TRUE(flows_again_within(20s)) << topology_.service_log();
  disconnect_leaves(before);
}

// A default route with two next hops: the host route to the server goes over the first, traffic
// flows, and Disconnect removes exactly that host route.
TEST_F(UplinkTest, AFullTunnelConnectsOverADefaultRouteWithTwoNextHops) {
  ASSERT_TRUE(in_pc_all({{"ip", "route", "replace", "default", "nexthop", "via", "10.77.0.254", "dev", "eth0",
                          "nexthop", "via", "10.78.0.254", "dev", "eth1"}}));
  const NetworkState before = network_state(topology_);
  const UplinkChange full{"full", "0.0.0.0/0", false, {}, {}, "", {}};
  ASSERT_EQ(connect(full), kOk) << topology_.service_log();
  EXPECT_TRUE(ping(topology_, "10.66.0.1"));
  EXPECT_NE(
      topology_.in_pc({"ip", "-4", "route", "show", "10.88.0.2/32"}).out.find("via 10.77.0.254 dev eth0"),
      std::string::npos)
      << topology_.in_pc({"ip", "-4", "route"}).out;
  disconnect_leaves(before);
}

// No address on the pc at all for longer than the protocol tries a handshake: Status stops
// saying connected, nothing leaves in clear, and with the address back the tunnel carries again.
TEST_F(UplinkTest, StatusSaysNotConnectedWhileNothingCanBeSentForLongerThanTheGiveUpTime) {
  const UplinkChange split{"split", "10.66.0.0/24", true, {}, {}, "", {}};
  const PacketCounter clear = clear_traffic(router_);
  ASSERT_TRUE(clear.ok());
  ASSERT_EQ(connect(split), kOk) << topology_.service_log();
  ASSERT_TRUE(ping(topology_, "10.66.0.1"));
  const auto clear_before = clear.packets();

  // The persistent keepalive keeps trying to leave.
  ASSERT_TRUE(
      in_pc_all({{"ip", "address", "flush", "dev", "eth0"}, {"ip", "address", "flush", "dev", "eth1"}}));
  const auto cut_off = [&] {
    const auto s = status(topology_);
    return s && !s->connected;
  };
  // The protocol gives up after 90 s; a loaded machine may take a while longer.
  EXPECT_TRUE(tarnwick::test_support::eventually(cut_off, 240s, 1s)) << topology_.service_log();
  EXPECT_EQ(clear.packets(), clear_before);

  ASSERT_TRUE(in_pc_all({{"ip", "address", "add", "10.77.0.1/24", "dev", "eth0"},
                         {"ip", "address", "add", "10.78.0.1/24", "dev", "eth1"},
                         {"ip", "route", "add", "default", "via", "10.77.0.254", "dev", "eth0"}}));
  EXPECT_TRUE(flows_again_within(20s)) << topology_.service_log();
  EXPECT_TRUE(eventually([&] { return !cut_off(); }, 60s));
  EXPECT_EQ(topology_.request(R"({"Disconnect":null})"), kOk);
}

// A router on the way whose next link is narrower than the tunnel's datagrams refuses the large
// ones with "fragmentation needed": the system learns the path's size and fragments the rest, the
// server stays reachable, and the log says what happened.
TEST_F(UplinkTest, APathNarrowerThanTheDatagramsIsNotReportedAsAnUnreachableServer) {
  ASSERT_TRUE(run_all({{"ip", "-n", router_.name(), "link", "set", "eth1", "mtu", "1400"},
                       {"ip", "-n", topology_.server(), "link", "set", "eth0", "mtu", "1400"}}));
  const UplinkChange split{"split", "10.66.0.0/24", false, {}, {}, "", {}};
  ASSERT_EQ(connect(split), kOk) << topology_.service_log();
  // 1400 bytes inside, about 1460 on the wire.
  EXPECT_TRUE(tarnwick::test_support::eventually(
      [&] {
        return topology_.in_pc({"ping", "-c", "1", "-W", "1", "-s", "1372", "10.66.0.1"}).exit_code == 0;
      },
      20s, 100ms));
  const std::string log = topology_.service_log();
  EXPECT_NE(log.find("datagramme trop grand pour le chemin vers le serveur : Message too long (os error 90)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("serveur injoignable"), std::string::npos) << log;
  const auto now = status(topology_);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->connected);
}

}  // namespace
