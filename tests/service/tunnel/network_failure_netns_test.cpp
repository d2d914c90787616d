// A netsh step that fails while the real service configures the network for a Connect: the
// reply carries that step's text, what was already set up is undone, and nothing is left behind
// (no adapter, no route, no resolver entry, no kill-switch table), even with the kill switch asked for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/service/tunnel/service_checks.hpp"
#include "tests/service/tunnel/tool_wrappers.hpp"
#include "tests/support/topology.hpp"

using namespace tarnwick::tunnel::test;

namespace {

// One case of the parameterised test: the netsh argument string made to fail, the AllowedIPs put
// into the config, and what the journal and the log must show around the failure.
struct FatalStep {
  const char* name;
  const char* allowed_ips;
  std::string failing;                    // the netsh arguments that fail
  std::vector<std::string> added_before;  // netsh calls of this Connect that succeeded before it
  std::vector<std::string> undone;        // the teardown's commands, in order, after the failure
};

// Written without the leading "netsh " because added_before entries are matched against journal
// calls with "netsh " prepended by the test; shared by the split-route and DNS cases as a step
// that succeeds first.
const std::string kTunnelRoute = "interface ipv4 add route 10.66.0.0/24 interface=\"Tarnwick\"";
const std::string kAddress = "interface ip set address name=\"Tarnwick\" static 10.66.0.2 255.255.255.255";
// Unlike kTunnelRoute this carries "netsh " itself, since undone entries are matched verbatim as
// lines of the service log.
const std::string kDnsDhcp = "netsh interface ip set dns name=\"Tarnwick\" dhcp";

// In every case the teardown ends with the resolver reset to DHCP; each teardown list is checked
// in order after the "configure échec" line, not against the journal.
const FatalStep kFatalSteps[] = {
    {"SecondSplitRoute",
     "10.66.0.0/24, 192.0.2.0/24",
     "interface ipv4 add route 192.0.2.0/24 interface=\"Tarnwick\"",
     {kAddress, kTunnelRoute},
     {"netsh interface ipv4 delete route 10.66.0.0/24 interface=\"Tarnwick\"",
      "netsh interface ipv4 delete route 192.0.2.0/24 interface=\"Tarnwick\"", kDnsDhcp}},
    {"FullTunnelUpperHalf",
     "0.0.0.0/0",
     "interface ipv4 add route 128.0.0.0/1 interface=\"Tarnwick\"",
     {kAddress, "interface ipv4 add route 10.77.0.2/32 interface=\"eth0\" 10.77.0.254 metric=5",
      "interface ipv4 add route 0.0.0.0/1 interface=\"Tarnwick\""},
     {"netsh interface ipv4 delete route 0.0.0.0/1 interface=\"Tarnwick\"",
      "netsh interface ipv4 delete route 128.0.0.0/1 interface=\"Tarnwick\"",
      "netsh interface ipv6 delete route ::/0 interface=\"Tarnwick\"", kDnsDhcp}},
    {"DnsServer",
     "10.66.0.0/24",
     "interface ip set dns name=\"Tarnwick\" static 10.66.0.1",
     {kAddress, kTunnelRoute},
     {"netsh interface ipv4 delete route 10.66.0.0/24 interface=\"Tarnwick\"", kDnsDhcp}},
};

// Lets gtest print a parameter as its case name instead of the raw bytes of the struct.
void PrintTo(const FatalStep& step, std::ostream* out) { *out << step.name; }

using FatalNetshStepTest = TopologyTestOn<::testing::TestWithParam<FatalStep>>;

TEST_P(FatalNetshStepTest, ReplyCarriesTheStepsTextAndEverythingIsUndone) {
  const FatalStep& step = GetParam();
  // The wrapped tools are told the one netsh argument string to fail; every other call goes
  // through.
  ToolWrappers tools(topology_.root() / "system32", step.failing);
  ASSERT_TRUE(tools.ok());
  topology_.use_system32(tools.dir());
  ASSERT_TRUE(topology_.start_service());
  // Taken after the service has started, so the final comparison only covers what this Connect
  // changed.
  const std::string routes_before = routes(topology_);
  // Marks the journal so journal_after returns only calls made from here on.
  tools.mark("connect");

  // The reply must carry exactly this text: the failing command, " :  " with two spaces, then the
  // wrapper's failure text.
  const std::string error = "netsh " + step.failing + " :  " + kNetshFailure;
  EXPECT_EQ(topology_.request(connect_request(topology_.config_text(step.allowed_ips), true)),
            failure(error));

  const std::string log = topology_.service_log();
  // Cuts the log to this Connect; if the start line is missing, find gives npos and substr throws
  // std::out_of_range, failing the test.
  const std::string attempt = log.substr(log.find("connect début (killswitch=true)"));
  std::vector<std::string> lines = {"adaptateur wintun prêt", "netsh " + step.failing,
                                    "configure échec : " + error};
  lines.insert(lines.end(), step.undone.begin(), step.undone.end());
  EXPECT_TRUE(in_order(attempt, lines));
  EXPECT_EQ(attempt.find("réseau configuré"), std::string::npos) << attempt;
  // The kill switch was asked for, yet its setup must never be reached when configuration fails
  // first.
  EXPECT_EQ(attempt.find("kill switch"), std::string::npos) << attempt;

  // The earlier steps really ran, the failing one ran once, and nothing after it was set up.
  const auto calls = tools.journal_after("connect");
  // Starts at calls.size() to mean "not found"; the loop keeps the last matching index, and the
  // assertion below requires a match.
  std::size_t failed_at = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].call == "netsh " + step.failing) failed_at = i;
  ASSERT_LT(failed_at, calls.size());
  for (const auto& added : step.added_before) {
    bool seen = false;
    // Only calls before the failure count, so a step added afterwards would not satisfy the check.
    for (std::size_t i = 0; i < failed_at; ++i) seen = seen || calls[i].call == "netsh " + added;
    EXPECT_TRUE(seen) << added;
  }
  // After the failure only teardown may run: any "add" or "static" call would be new setup.
  for (std::size_t i = failed_at + 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].call.find(" add "), std::string::npos) << calls[i].call;
    EXPECT_EQ(calls[i].call.find(" static "), std::string::npos) << calls[i].call;
  }

  // Polled because the adapter may outlive the reply by a moment.
  EXPECT_TRUE(eventually([&] { return !has_adapter(topology_); }));
  EXPECT_EQ(routes(topology_), routes_before);
  EXPECT_EQ(read_file(topology_.resolver_file()).find("10.66.0.1"), std::string::npos);
  EXPECT_EQ(nft_tables(topology_), "");
  EXPECT_EQ(topology_.request(R"({"Status":null})"), kDown);
}

// Names instances after the case, e.g.
// Steps/FatalNetshStepTest.ReplyCarriesTheStepsTextAndEverythingIsUndone/DnsServer.
INSTANTIATE_TEST_SUITE_P(Steps, FatalNetshStepTest, ::testing::ValuesIn(kFatalSteps),
                         [](const auto& step_info) { return std::string(step_info.param.name); });

TEST(IgnoredNetshStepTest, FailedIpv6DefaultRouteDoesNotFailTheFullTunnel) {
  ASSERT_EQ(geteuid(), 0u) << "needs root for network namespaces";
  Topology topology;
  ASSERT_TRUE(topology.ok());
  const std::string failing = "interface ipv6 add route ::/0 interface=\"Tarnwick\"";
  ToolWrappers tools(topology.root() / "system32", failing);
  ASSERT_TRUE(tools.ok());
  topology.use_system32(tools.dir());
  // wireguard-go answers as the server here, so the Connect can succeed and the ping below can
  // cross the tunnel.
  ASSERT_TRUE(topology.start_wireguard_go());
  ASSERT_TRUE(topology.start_service());
  const std::string routes_before = routes(topology);

  // Kill switch off; despite the failed IPv6 route the reply is kOk.
  ASSERT_EQ(topology.request(connect_request(topology.config_text("0.0.0.0/0"), false)), kOk);
  const std::string log = topology.service_log();
  EXPECT_TRUE(in_order(log, {"connect début (killswitch=false)", "netsh " + failing, "réseau configuré",
                             "serveur joignable, connect OK"}));
  EXPECT_EQ(log.find("configure échec"), std::string::npos) << log;
  const std::string v6 = topology.in_pc({"ip", "-6", "route"}).out;
  // The IPv6 table holds no half-route on the adapter, while the IPv4 lower half below is in
  // place.
  EXPECT_EQ(v6.find("/1 dev Tarnwick"), std::string::npos) << v6;
  EXPECT_NE(topology.in_pc({"ip", "-4", "route"}).out.find("0.0.0.0/1 dev Tarnwick"), std::string::npos);
  EXPECT_TRUE(ping(topology, "10.66.0.1"));

  EXPECT_EQ(topology.request(R"({"Disconnect":null})"), kOk);
  EXPECT_TRUE(eventually([&] { return !has_adapter(topology); }));
  EXPECT_EQ(routes(topology), routes_before);
}

}  // namespace
