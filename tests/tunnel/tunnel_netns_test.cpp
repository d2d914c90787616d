// The real tarnwick-service in a "pc" namespace builds its tunnel to Debian's wireguard-go in a
// "server" namespace, on Connect requests over the local protocol.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/topology.hpp"
#include "tests/tunnel/service_checks.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnwick::tunnel::test;

namespace {

const std::vector<std::string> kConnectLines = {
    "connect début (killswitch=false)", "config parsée",    "socket UDP prêt",
    "adaptateur wintun prêt",           "réseau configuré", "run_loop lancé, attente réponse serveur",
    "serveur joignable, connect OK"};

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "needs root for network namespaces";
    ASSERT_TRUE(topology_.ok());
  }
  Topology topology_;
};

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
  EXPECT_EQ(topology_.request(R"({"Status":null})"), kDown);
  EXPECT_TRUE(eventually([&] { return !has_adapter(topology_); }));
  EXPECT_EQ(routes(topology_), routes_before);
  EXPECT_EQ(read_file(topology_.resolver_file()).find("10.66.0.1"), std::string::npos);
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
  EXPECT_NE(v6.find("default dev Tarnwick"), std::string::npos) << v6;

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

}  // namespace
