// The real tarnwick-service in a "pc" namespace builds its tunnel to Debian's wireguard-go in a
// "server" namespace, on Connect requests over the local protocol.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/service/tunnel/routed_server.hpp"
#include "tests/service/tunnel/service_checks.hpp"
#include "tests/support/topology.hpp"
#include "tests/support/users.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnwick::tunnel::test;

namespace {

const std::vector<std::string> kConnectLines = {
    "connect début (killswitch=false)", "config parsée",    "socket UDP prêt",
    "adaptateur wintun prêt",           "réseau configuré", "run_loop lancé, attente réponse serveur",
    "serveur joignable, connect OK"};

using TunnelTest = TopologyTest;

TEST_F(TunnelTest, SplitTunnelCarriesTrafficAndDisconnectRemovesEverything) {
  ASSERT_TRUE(topology_.start_wireguard_go());
  ASSERT_TRUE(topology_.start_service());
  const std::string routes_before = routes(topology_);

  ASSERT_EQ(topology_.request(connect_request(topology_.config_text("10.66.0.0/24"), false)), kOk);
  EXPECT_TRUE(in_order(topology_.service_log(), kConnectLines));
  EXPECT_TRUE(has_adapter(topology_));
  EXPECT_NE(topology_.in_pc({"ip", "-4", "addr", "show", "dev", "Tarnwick"}).out.find("10.66.0.2"),
            std::string::npos);
  EXPECT_NE(topology_.in_pc({"ip", "route", "show", "10.66.0.0/24"}).out.find("dev Tarnwick"),
            std::string::npos);
  EXPECT_NE(read_file(topology_.resolver_file()).find("nameserver 10.66.0.1"), std::string::npos);

  ASSERT_TRUE(ping(topology_, "10.66.0.1"));
  const auto first = status(topology_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->connected);
  EXPECT_GT(first->rx, 0u);
  EXPECT_GT(first->tx, 0u);

  // A TCP transfer of 4 MiB each way through the tunnel.
  EXPECT_TRUE(topology_.tcp_round_trip(4u * 1024 * 1024));

  const auto second = status(topology_);
  ASSERT_TRUE(second);
  EXPECT_GT(second->rx, first->rx + 4u * 1024 * 1024);
  EXPECT_GT(second->tx, first->tx + 4u * 1024 * 1024);

  EXPECT_EQ(topology_.request(R"({"Disconnect":null})"), kOk);
  // The answer comes only once the loop has let go of the adapter and the adapter is gone.
  EXPECT_FALSE(has_adapter(topology_));
  EXPECT_EQ(topology_.request(R"({"Status":null})"), kDown);
  EXPECT_EQ(routes(topology_), routes_before);
  EXPECT_EQ(read_file(topology_.resolver_file()).find("10.66.0.1"), std::string::npos);
}

// Whatever another user has put at <temp>/tarnwick first, a Connect comes up, and nothing of
// theirs is opened, followed, changed or loaded.
TEST_F(TunnelTest, AnotherUsersTarnwickInTheTemporaryFolderIsNeverUsed) {
  const tarnwick::test_support::ScopedUser other("wintun");
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(topology_.start_wireguard_go());
  ASSERT_TRUE(topology_.start_service());
  const fs::path temp = topology_.root() / "tmp";  // the service's TMPDIR
  const fs::path taken = temp / "tarnwick";
  const fs::path theirs = topology_.root() / "theirs";
  const auto give = [&](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), other.uid(), other.gid()), 0); };
  const auto library_at = [&](const fs::path& folder) {
    fs::create_directories(folder);
    std::ofstream(folder / "wintun.dll") << "their library";
    give(folder);
    give(folder / "wintun.dll");
  };
  library_at(theirs);

  const std::vector<std::pair<std::string, std::function<void()>>> forms = {
      {"a folder with a library of theirs", [&] { library_at(taken); }},
      {"a link to their folder",
       [&] {
         fs::create_directory_symlink(theirs, taken);
         give(taken);
       }},
      {"a file",
       [&] {
         std::ofstream(taken) << "their file";
         give(taken);
       }},
  };
  for (const auto& [form, make] : forms) {
    SCOPED_TRACE(form);
    make();
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (const auto& p : {taken, theirs})
      ASSERT_GE(::inotify_add_watch(watch, p.c_str(), IN_ALL_EVENTS | IN_DONT_FOLLOW), 0) << p;

    ASSERT_EQ(topology_.request(connect_request(topology_.config_text("10.66.0.0/24"), false)), kOk);
    EXPECT_TRUE(ping(topology_, "10.66.0.1"));
    // The service's own copy went once it was loaded: their entry is all the folder holds.
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(temp)) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<fs::path>{taken});
    EXPECT_EQ(topology_.request(R"({"Disconnect":null})"), kOk);
    EXPECT_TRUE(eventually([&] { return !has_adapter(topology_); }));

    char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "something of theirs was touched";
    ::close(watch);
    EXPECT_EQ(read_file(theirs / "wintun.dll"), "their library");
    struct stat info {};
    ASSERT_EQ(::lstat(taken.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, other.uid());
    fs::remove_all(taken);
  }
}

TEST_F(TunnelTest, FullTunnelRoutesEverythingAndKeepsTheServerOutside) {
  ASSERT_TRUE(topology_.start_wireguard_go());
  ASSERT_TRUE(topology_.start_service());
  const std::string routes_before = routes(topology_);

  ASSERT_EQ(topology_.request(connect_request(topology_.config_text("0.0.0.0/0"), false)), kOk);
  const std::string v4 = topology_.in_pc({"ip", "-4", "route"}).out;
  EXPECT_NE(v4.find("0.0.0.0/1 dev Tarnwick"), std::string::npos) << v4;
  EXPECT_NE(v4.find("128.0.0.0/1 dev Tarnwick"), std::string::npos) << v4;
  EXPECT_NE(v4.find("10.77.0.2 via 10.77.0.254 dev eth0 proto static metric 5"), std::string::npos) << v4;
  const std::string v6 = topology_.in_pc({"ip", "-6", "route"}).out;
  EXPECT_NE(v6.find("::/1 dev Tarnwick"), std::string::npos) << v6;
  EXPECT_NE(v6.find("8000::/1 dev Tarnwick"), std::string::npos) << v6;

  // Outside addresses now go into the tunnel: wireguard-go answers for 10.66.0.1, and the
  // handshake still reaches the server over the host route.
  EXPECT_TRUE(ping(topology_, "10.66.0.1"));
  EXPECT_NE(topology_.in_pc({"ip", "-4", "route", "get", "192.0.2.1"}).out.find("dev Tarnwick"),
            std::string::npos);
  EXPECT_NE(topology_.in_pc({"ip", "-4", "route", "get", "10.77.0.2"}).out.find("via 10.77.0.254 dev eth0"),
            std::string::npos);

  EXPECT_EQ(topology_.request(R"({"Disconnect":null})"), kOk);
  EXPECT_TRUE(eventually([&] { return !has_adapter(topology_); }));
  EXPECT_EQ(routes(topology_), routes_before);
}

TEST_F(TunnelTest, FullTunnelFlowsAgainAfterTheUplinkWentDownAndUp) {
  tarnwick::test_support::Netns router("rtr");
  ASSERT_TRUE(router.ok());
  ASSERT_TRUE(route_server_through(topology_, router));
  ASSERT_TRUE(topology_.start_wireguard_go());
  ASSERT_TRUE(topology_.start_service());
  const std::string routes_before = routes(topology_);
  ASSERT_EQ(topology_.request(connect_request(topology_.config_text("0.0.0.0/0", "10.88.0.2:51820"), false)),
            kOk);
  ASSERT_TRUE(ping(topology_, "10.66.0.1"));

  // The cable pulled and put back: the link's routes go with it, and the default route comes
  // back as a DHCP client would put it; the host route to the server is the service's to redo.
  ASSERT_EQ(topology_.in_pc({"ip", "link", "set", "eth0", "down"}).exit_code, 0);
  ASSERT_EQ(topology_.in_pc({"ip", "link", "set", "eth0", "up"}).exit_code, 0);
  ASSERT_EQ(topology_.in_pc({"ip", "route", "add", "default", "via", "10.77.0.254", "dev", "eth0"}).exit_code,
            0);
  EXPECT_TRUE(eventually([&] { return ping(topology_, "10.66.0.1"); }, 20s));
  // The socket, held to the uplink, carries again as soon as the default route is back; the host
  // route follows a moment later.
  const std::string host_route_listed = "10.88.0.2 via 10.77.0.254 dev eth0 proto static metric 5";
  EXPECT_TRUE(eventually(
      [&] {
        return topology_.in_pc({"ip", "-4", "route"}).out.find(host_route_listed) != std::string::npos;
      },
      20s))
      << topology_.in_pc({"ip", "-4", "route"}).out;
  const std::string host_route =
      "netsh interface ipv4 add route 10.88.0.2/32 interface=\"eth0\" 10.77.0.254 metric=5";
  EXPECT_TRUE(in_order(topology_.service_log(), {"serveur joignable, connect OK", host_route}));

  EXPECT_EQ(topology_.request(R"({"Disconnect":null})"), kOk);
  EXPECT_TRUE(eventually([&] { return !has_adapter(topology_); }));
  // The link-local route of the link that came back may take a moment to return.
  EXPECT_TRUE(eventually([&] { return routes(topology_) == routes_before; }, 20s))
      << routes(topology_) << "\nbefore:\n"
      << routes_before;
}

// Counts the IPv6 packets for fd99::2 (an address behind the pc's IPv6 default route): those that
// arrive in the server namespace, or those the pc routes into its adapter.
class Ipv6ProbeCount {
 public:
  enum class Where { arriving_at_server, sent_into_adapter };
  Ipv6ProbeCount(const Topology& t, Where where) : t_(t), where_(where) {
    const bool server = where == Where::arriving_at_server;
    std::vector<std::string> rule = {"nft", "add", "rule", "inet", "probe", "count"};
    if (!server) rule.insert(rule.end(), {"oifname", "Tarnwick"});
    rule.insert(rule.end(), {"ip6", "daddr", "fd99::2", "counter"});
    std::vector<std::vector<std::string>> steps = {
        {"nft", "add", "table", "inet", "probe"},
        {"nft", "add", "chain", "inet", "probe", "count",
         std::string("{ type filter hook ") + (server ? "prerouting" : "postrouting") + " priority 0; }"},
        rule};
    if (server) steps.insert(steps.begin(), {"ip", "address", "add", "fd99::2/128", "dev", "lo"});
    for (const auto& step : steps) {
      const auto result = in_its_namespace(step);
      ok_ = ok_ && result.exit_code == 0;
      if (result.exit_code != 0) ADD_FAILURE() << result.out;
    }
  }
  bool ok() const { return ok_; }
  std::optional<std::uint64_t> packets() const {
    return counted_packets(in_its_namespace({"nft", "list", "chain", "inet", "probe", "count"}).out);
  }

 private:
  tarnwick::test_support::RunResult in_its_namespace(const std::vector<std::string>& argv) const {
    return where_ == Where::arriving_at_server ? t_.in_server(argv) : t_.in_pc(argv);
  }
  const Topology& t_;
  Where where_;
  bool ok_ = true;
};

// The IPv6 default route of the uplink at Connect has metric 600; a better one (a router
// advertisement, a cable: metric 100) comes while the tunnel is up. IPv6 stays in the adapter.
TEST_F(TunnelTest, FullTunnelWithoutKillSwitchSendsNoIpv6OutsideTheAdapter) {
  ASSERT_TRUE(topology_.add_ipv6());
  const std::vector<std::string> uplink_default = {"ip",  "-6",      "route", "add",  "default",
                                                   "via", "fd77::2", "dev",   "eth0", "metric"};
  const auto add_uplink_default = [&](const char* metric) {
    std::vector<std::string> argv = uplink_default;
    argv.push_back(metric);
    return topology_.in_pc(argv).exit_code == 0;
  };
  ASSERT_TRUE(add_uplink_default("600"));
  Ipv6ProbeCount arrivals(topology_, Ipv6ProbeCount::Where::arriving_at_server);
  ASSERT_TRUE(arrivals.ok());
  const std::vector<std::string> probe = {"ping", "-6", "-c", "3", "-i", "0.2", "-W", "1", "fd99::2"};
  ASSERT_TRUE(topology_.start_wireguard_go());
  ASSERT_TRUE(topology_.start_service());
  const std::string routes_before = routes(topology_);
  // Without the tunnel the probe goes out over the IPv6 default route and is counted.
  ASSERT_EQ(topology_.in_pc(probe).exit_code, 0);
  const auto counted_before = arrivals.packets();
  ASSERT_TRUE(counted_before);
  ASSERT_GE(*counted_before, 3u);

  ASSERT_EQ(topology_.request(connect_request(topology_.config_text("0.0.0.0/0"), false)), kOk);
  Ipv6ProbeCount into_adapter(topology_, Ipv6ProbeCount::Where::sent_into_adapter);
  ASSERT_TRUE(into_adapter.ok());
  std::uint64_t into_adapter_before = 0;
  const auto probe_stays_in_the_adapter = [&] {
    const std::string v6 = topology_.in_pc({"ip", "-6", "route", "get", "fd99::2"}).out;
    EXPECT_NE(v6.find("dev Tarnwick"), std::string::npos) << v6;
    // The probe is sent, into the adapter, and none of it reaches the far side.
    const auto sent = topology_.in_pc(probe);
    EXPECT_NE(sent.out.find("3 packets transmitted"), std::string::npos) << sent.out;
    const auto into_adapter_now = into_adapter.packets();
    ASSERT_TRUE(into_adapter_now);
    EXPECT_GE(*into_adapter_now, into_adapter_before + 3);
    into_adapter_before = *into_adapter_now;
    EXPECT_EQ(arrivals.packets(), counted_before);
  };
  {
    SCOPED_TRACE("the routes of the Connect");
    probe_stays_in_the_adapter();
  }
  {
    SCOPED_TRACE("a better IPv6 default route after the Connect");
    ASSERT_TRUE(add_uplink_default("100"));
    probe_stays_in_the_adapter();
  }

  EXPECT_EQ(topology_.request(R"({"Disconnect":null})"), kOk);
  EXPECT_TRUE(eventually([&] { return !has_adapter(topology_); }));
  // The route that came later is the system's and stays; without it the routes are as before.
  std::vector<std::string> later = uplink_default;
  later[3] = "del";
  later.push_back("100");
  EXPECT_EQ(topology_.in_pc(later).exit_code, 0);
  EXPECT_EQ(routes(topology_), routes_before);
}

TEST_F(TunnelTest, RefusedMtuIsLoggedAndTheTunnelComesUpAnyway) {
  ASSERT_TRUE(topology_.start_wireguard_go());
  ASSERT_TRUE(topology_.start_service());
  std::string config = topology_.config_text("10.66.0.0/24");
  config.insert(config.find("\n\n[Peer]"), "\nMTU = 20");
  ASSERT_EQ(topology_.request(connect_request(config, false)), kOk);
  const std::string log = topology_.service_log();
  EXPECT_TRUE(in_order(log, {"socket UDP prêt", "définition MTU échouée : ", "adaptateur wintun prêt"}));
  EXPECT_EQ(log.find("définition MTU échouée"), log.rfind("définition MTU échouée"));
  EXPECT_TRUE(ping(topology_, "10.66.0.1"));
  EXPECT_EQ(topology_.request(R"({"Disconnect":null})"), kOk);
}

TEST_F(TunnelTest, ServerThatNeverAnswersGivesNoHandshakeAndLeavesThePcAsItWas) {
  ASSERT_TRUE(topology_.start_service());
  const std::string routes_before = routes(topology_);

  // Nothing listens there: the server's address answers nothing but "port unreachable".
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(topology_.request(connect_request(topology_.config_text("0.0.0.0/0"), false)),
            failure("NO_HANDSHAKE"));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 9s);
  EXPECT_TRUE(in_order(topology_.service_log(), {"run_loop lancé, attente réponse serveur",
                                                 "aucun paquet reçu du serveur (10 s) : abandon"}));
  EXPECT_TRUE(eventually([&] { return !has_adapter(topology_); }));
  EXPECT_EQ(routes(topology_), routes_before);
  EXPECT_EQ(read_file(topology_.resolver_file()).find("10.66.0.1"), std::string::npos);
  EXPECT_EQ(topology_.request(R"({"Status":null})"), kDown);
}

// A server key of low order gives no shared secret: the peer state refuses it, and the Connect
// fails with that reason instead of waiting for a handshake that cannot come.
TEST_F(TunnelTest, ServerKeyThePeerRefusesFailsTheConnectWithItsReason) {
  ASSERT_TRUE(topology_.start_service());
  const std::string routes_before = routes(topology_);
  std::string config = topology_.config_text("0.0.0.0/0");
  const auto key = config.find(topology_.server_public_key());
  ASSERT_NE(key, std::string::npos);
  config.replace(key, topology_.server_public_key().size(), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");

  EXPECT_EQ(topology_.request(connect_request(config, false)),
            failure("état WireGuard : clé publique du pair invalide"));
  const std::string log = topology_.service_log();
  EXPECT_TRUE(
      in_order(log, {"réseau configuré", "run_loop échec : état WireGuard : clé publique du pair invalide"}));
  EXPECT_EQ(log.find("run_loop lancé"), std::string::npos) << log;
  EXPECT_EQ(log.find("aucun paquet reçu"), std::string::npos) << log;
  EXPECT_TRUE(eventually([&] { return !has_adapter(topology_); }));
  EXPECT_EQ(routes(topology_), routes_before);
  EXPECT_EQ(topology_.request(R"({"Status":null})"), kDown);
}

TEST_F(TunnelTest, UnprivilegedServiceRefusesBeforeDoingAnything) {
  ASSERT_TRUE(topology_.start_service(/*unprivileged=*/true));
  EXPECT_EQ(topology_.request(connect_request(topology_.config_text("10.66.0.0/24"), false)),
            failure("L'application doit être lancée en administrateur pour créer le tunnel."));
  const std::string log = topology_.service_log();
  EXPECT_NE(log.find("connect début (killswitch=false)"), std::string::npos) << log;
  EXPECT_EQ(log.find("config parsée"), std::string::npos) << log;
  EXPECT_FALSE(has_adapter(topology_));
}

TEST_F(TunnelTest, Ipv6EndpointFailsAtTheUdpConnect) {
  ASSERT_TRUE(topology_.start_service());
  const std::string reply =
      topology_.request(connect_request(topology_.config_text("10.66.0.0/24", "[fd00::2]:51820"), false));
  EXPECT_EQ(reply.rfind(R"({"ok":false,"error":"connexion UDP : )", 0), 0u) << reply;
  EXPECT_NE(reply.find("(os error "), std::string::npos) << reply;
  EXPECT_FALSE(has_adapter(topology_));
  EXPECT_EQ(topology_.service_log().find("socket UDP prêt"), std::string::npos);
}

TEST_F(TunnelTest, ForeignDeviceWithTheAdapterNameFailsTheConnectAndIsLeftAlone) {
  ASSERT_TRUE(topology_.start_wireguard_go());
  ASSERT_TRUE(topology_.start_service());
  // One end of a veth pair: a device of another kind that only shares the name.
  ASSERT_EQ(topology_.in_pc({"ip", "link", "add", "Tarnwick", "type", "veth", "peer", "name", "foreign0"})
                .exit_code,
            0);
  const std::string routes_before = routes(topology_);
  const std::string resolver_before = read_file(topology_.resolver_file());

  const std::string reply = topology_.request(connect_request(topology_.config_text("0.0.0.0/0"), true));
  EXPECT_EQ(reply.rfind(R"({"ok":false,"error":"création adaptateur : )", 0), 0u) << reply;
  const std::string log = topology_.service_log();
  EXPECT_TRUE(in_order(log, {"connect début (killswitch=true)", "socket UDP prêt"}));
  EXPECT_EQ(log.find("adaptateur wintun prêt"), std::string::npos) << log;
  EXPECT_EQ(routes(topology_), routes_before);
  EXPECT_EQ(read_file(topology_.resolver_file()), resolver_before);
  EXPECT_EQ(nft_tables(topology_), "");
  // The device is someone else's: neither the failed start nor its clean-up removes it.
  EXPECT_NE(topology_.in_pc({"ip", "-d", "link", "show", "dev", "Tarnwick"}).out.find("veth"),
            std::string::npos);
  EXPECT_EQ(topology_.request(R"({"Status":null})"), kDown);
}

TEST_F(TunnelTest, KillSwitchBlocksWhatBypassesTheTunnelUntilDisconnect) {
  ASSERT_TRUE(topology_.start_wireguard_go());
  ASSERT_TRUE(topology_.start_service());
  ASSERT_TRUE(ping(topology_, "10.77.0.254"));

  ASSERT_EQ(topology_.request(connect_request(topology_.config_text("10.66.0.0/24"), true)), kOk);
  EXPECT_TRUE(in_order(topology_.service_log(), {"connect début (killswitch=true)", "réseau configuré",
                                                 "kill switch activé", "serveur joignable, connect OK"}));
  EXPECT_TRUE(ping(topology_, "10.66.0.1"));
  EXPECT_FALSE(ping(topology_, "10.77.0.254"));
  EXPECT_NE(topology_.in_pc({"nft", "list", "tables"}).out, "");

  EXPECT_EQ(topology_.request(R"({"Disconnect":null})"), kOk);
  EXPECT_EQ(topology_.in_pc({"nft", "list", "tables"}).out, "");
  EXPECT_TRUE(ping(topology_, "10.77.0.254"));
}

TEST_F(TunnelTest, KilledServiceLeavesAnOrphanThatTheNextStartRemovesWhole) {
  ASSERT_TRUE(topology_.start_wireguard_go());
  ASSERT_TRUE(topology_.start_service());
  const std::string routes_before = routes(topology_);
  const std::string resolver_before = read_file(topology_.resolver_file());
  const std::string filters_before = topology_.in_pc({"nft", "list", "ruleset"}).out;
  ASSERT_EQ(topology_.request(connect_request(topology_.config_text("0.0.0.0/0"), true)), kOk);

  topology_.kill_service(SIGKILL);
  EXPECT_TRUE(has_adapter(topology_));
  const std::string left = routes(topology_);
  EXPECT_NE(left.find("0.0.0.0/1 dev Tarnwick"), std::string::npos) << left;
  EXPECT_NE(left.find("10.77.0.2 via 10.77.0.254 dev eth0 proto static metric 5"), std::string::npos) << left;

  // The next start, in service mode, cleans up before it listens.
  ASSERT_TRUE(topology_.start_service_via_sc());
  EXPECT_TRUE(eventually([&] { return !has_adapter(topology_); }));
  EXPECT_EQ(routes(topology_), routes_before);
  EXPECT_EQ(read_file(topology_.resolver_file()), resolver_before);
  EXPECT_EQ(topology_.in_pc({"nft", "list", "ruleset"}).out, filters_before);
  EXPECT_EQ(topology_.request(R"({"Status":null})"), kDown);
  topology_.stop_sc_service();
}

TEST_F(TunnelTest, AdaptersDnsIsGoneAfterAKillAndARebootOnceTheServiceStarts) {
  // The namespace's own resolver configuration, which must come out of it byte for byte.
  fs::create_directories(topology_.resolver_file().parent_path());
  std::ofstream(topology_.resolver_file()) << "search example.net\nnameserver 10.77.0.254\noptions edns0\n";
  const std::string resolver_before = read_file(topology_.resolver_file());
  ASSERT_TRUE(topology_.start_wireguard_go());
  ASSERT_TRUE(topology_.start_service());
  const std::string routes_before = routes(topology_);
  ASSERT_EQ(topology_.request(connect_request(topology_.config_text("0.0.0.0/0"), false)), kOk);
  ASSERT_NE(read_file(topology_.resolver_file()).find("nameserver 10.66.0.1"), std::string::npos);

  topology_.kill_service(SIGKILL);
  // A reboot takes the adapter along, and nothing of the service runs meanwhile.
  ASSERT_EQ(topology_.in_pc({"ip", "link", "del", "Tarnwick"}).exit_code, 0);

  ASSERT_TRUE(topology_.start_service_via_sc());
  EXPECT_EQ(read_file(topology_.resolver_file()), resolver_before);
  EXPECT_EQ(routes(topology_), routes_before);
  topology_.stop_sc_service();
}

}  // namespace
