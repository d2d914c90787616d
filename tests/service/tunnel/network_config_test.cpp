// The network configuration's commands, order, fatal and ignored steps and log lines, against
// recording fake tools in a private system folder; the route listing reader; writing the library.
#include "service/tunnel/network_config.hpp"
#include "service/tunnel/server_route_record.hpp"
#include "service/tunnel/wintun_file.hpp"

#include "platform/wintun/embedded.hpp"
#include "tests/service/tunnel/network_config_fixture.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace tarnwick::tunnel {
namespace {

using test_support::log_messages;
using test_support::read_file;
using test_support::TempDir;

// Splits text at each '\n' with getline, so a last line without one still counts, a '\r' before
// the '\n' stays on its line, and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading the gateway out of netsh's route listing.

TEST(DefaultGateway, PicksTheLowestMetricAmongCountingLines) {
  // Put in front of several listings so the reader has to skip netsh's column titles and dash row
  // without counting them as routes.
  const std::string header =
      "\nPublish  Type      Met  Prefix                    Idx  Gateway/Interface Name\n"
      "-------  --------  ---  ------------------------  ---  ------------------------\n";
  // Each case has a name for SCOPED_TRACE, a listing, and the gateway expected from it, or nullopt
  // when no line qualifies. For example, with metrics 25 and 5 the 5 wins. "abc" counts as 1000
  // and so beats 1001. 4294967296 also counts as 1000, ties with the 1000 listed before it, and
  // the earlier line wins.
  const struct {
    const char* name;
    std::string listing;
    std::optional<std::string> gateway;
  } cases[] = {
      {"lower metric wins",
       header + "No       Manual    25   0.0.0.0/0                   2  192.0.2.1\n"
                "No       Manual    5    0.0.0.0/0                   2  192.0.2.5\n",
       "192.0.2.5"},
      {"first of equal metrics",
       header + "No       Manual    5    0.0.0.0/0                   2  192.0.2.7\n"
                "No       Manual    5    0.0.0.0/0                   3  192.0.2.8\n",
       "192.0.2.7"},
      {"unreadable metric counts as 1000",
       header + "No       Manual    abc  0.0.0.0/0                   2  192.0.2.1\n"
                "No       Manual    1001 0.0.0.0/0                   2  192.0.2.2\n",
       "192.0.2.1"},
      {"1000 beats an unreadable metric listed later",
       "No Manual 1000 0.0.0.0/0 2 192.0.2.3\nNo Manual 4294967296 0.0.0.0/0 2 192.0.2.4\n", "192.0.2.3"},
      {"plus sign allowed", "No Manual +7 0.0.0.0/0 2 192.0.2.9\nNo Manual 8 0.0.0.0/0 2 192.0.2.10\n",
       "192.0.2.9"},
      {"CR LF line ends and tabs", "No\tManual\t3\t0.0.0.0/0\t2\t192.0.2.11\r\n", "192.0.2.11"},
      {"last line without line feed", "No Manual 3 0.0.0.0/0 2 192.0.2.12", "192.0.2.12"},
      {"on-link default shows an interface name, not an address",
       header + "No       Manual    1    0.0.0.0/0                   2  eth0\n", std::nullopt},
      {"other prefixes and short lines do not count",
       "No Manual 1 0.0.0.0/1 5 192.0.2.1\nNo Manual 1 0.0.0.0/0 5\n1 0.0.0.0/0 192.0.2.1\n", std::nullopt},
      {"the sixth word must be exactly an IPv4 address",
       "No Manual 1 0.0.0.0/0 2 192.0.2.01\nNo Manual 1 0.0.0.0/0 2 fe80::1\n", std::nullopt},
      {"more than six words still count", "No Manual 4 0.0.0.0/0 2 192.0.2.13 extra words\n", "192.0.2.13"},
      {"non-breaking spaces separate words too",
       "No\xC2\xA0Manual\xE2\x80\x83"
       "2 0.0.0.0/0 2\xE3\x80\x80"
       "192.0.2.14\n",
       "192.0.2.14"},
      {"empty listing", "", std::nullopt},
  };
  // SCOPED_TRACE tags each failure with the case's name, so one failing row does not hide the
  // others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(default_gateway(c.listing), c.gateway);
  }
}

// A config is a full tunnel as soon as any allowed prefix has length 0, whatever its address. An
// empty list is not one.
TEST(TunnelMode, AnyZeroLengthPrefixMakesAFullTunnel) {
  const auto with = [](std::vector<AllowedIp> prefixes) {
    TunnelConfig config;
    config.allowed_ips = std::move(prefixes);
    return config;
  };
  // Each AllowedIp is written as four address octets followed by its prefix length.
  EXPECT_TRUE(is_full_tunnel(with({{{{0, 0, 0, 0}}, 0}})));
  EXPECT_TRUE(is_full_tunnel(with({{{{10, 0, 0, 0}}, 8}, {{{1, 2, 3, 4}}, 0}})));
  EXPECT_FALSE(is_full_tunnel(with({{{{10, 0, 0, 0}}, 8}, {{{192, 168, 50, 0}}, 24}})));
  EXPECT_FALSE(is_full_tunnel(with({})));
}

// ---------------------------------------------------------------------------------------------
// The commands, through fake tools that record every call as one line "<tool> <args>" in `calls`.
// netsh and route fail with "Boom." on standard output for an argument line listed in `fail`;
// netsh prints `listing` for the route listing; PowerShell answers the default-route query with
// the next line of `aliases` (consumed; nothing once they run out) and the route check with exit 1
// for a prefix listed in `missing`.

const std::string kServer = "198.51.100.7";
// The fake PowerShell treats a script starting with "(Get-NetRoute" as this alias query. Any other
// script is taken as a route check.
const std::string kAliasScript =
    "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric | Select-Object -First "
    "1).InterfaceAlias";
// Exits 0 when the prefix has a route on the Tarnwick interface and 1 when it does not. The fake
// returns 1 when the quoted prefix is listed in `missing`.
std::string check_script(const std::string& prefix) {
  return "if (Get-NetRoute -DestinationPrefix '" + prefix +
         "' -InterfaceAlias 'Tarnwick' -ErrorAction SilentlyContinue) { exit 0 } else { exit 1 }";
}
// With these four fixed options ahead of the script, the script arrives as the fake's fifth
// argument, $5.
const std::string kPs = "powershell -NoProfile -WindowStyle Hidden -Command ";

// Writes executable shell scripts named netsh, route and powershell into root_/system32. Their
// behaviour is steered only by small files in root_ that each test writes with put().
class FakeTools : public NetworkConfigFixture {
 protected:
  FakeTools() : NetworkConfigFixture("tw-netcfg") {}
  void SetUp() override {
    fs::create_directories(root_ / "system32");
    // Shared prelude: a fixed PATH limits the scripts to system utilities, and each call appends
    // "<tool> <args>" to calls. grep -qxF matches the whole argument line literally against a line
    // of `fail`, and `--` stops an argument line that starts with '-' from being taken as a grep
    // option.
    const std::string common =
        "#!/bin/sh\nPATH=/usr/bin:/bin\nD='" + root_.string() +
        "'\nprintf '%s\\n' \"$(basename \"$0\") $*\" >> \"$D/calls\"\n"
        "if [ -f \"$D/fail\" ] && grep -qxF -- \"$*\" \"$D/fail\"; then echo Boom.; exit 1; fi\n";
    // The fail check in the prelude runs first, so a failing listing prints "Boom." instead of the
    // listing.
    tool("netsh", common +
                      "if [ \"$*\" = 'interface ipv4 show route' ] && [ -f \"$D/listing\" ]; then cat "
                      "\"$D/listing\"; fi\n"
                      "exit 0\n");
    tool("route", common + "exit 0\n");
    // An alias query prints and removes the first line of `aliases`. When the file is empty or
    // absent it exits 0 with no output, which the code sees as no default interface.
    tool("powershell", common +
                           "case \"$5\" in\n"
                           "  '(Get-NetRoute'*) [ -s \"$D/aliases\" ] || exit 0\n"
                           "    head -n 1 \"$D/aliases\"; tail -n +2 \"$D/aliases\" > \"$D/aliases.next\"\n"
                           "    mv \"$D/aliases.next\" \"$D/aliases\"; exit 0 ;;\n"
                           "  *) if [ -f \"$D/missing\" ]; then while read -r p; do\n"
                           "       case \"$5\" in *\"'$p'\"*) exit 1 ;; esac; done < \"$D/missing\"; fi\n"
                           "     exit 0 ;;\n"
                           "esac\n");
  }
  // Owner read, write and execute only; without execute permission the scripts could not be run as
  // tools.
  void tool(const std::string& name, const std::string& body) {
    const fs::path file = root_ / "system32" / name;
    std::ofstream(file) << body;
    fs::permissions(file, fs::perms::owner_all);
  }
  // Overwrites the control file each time, so a case never inherits the previous case's content.
  void put(const std::string& name, const std::string& content) { std::ofstream(root_ / name) << content; }

  // The calls since the last look.
  std::vector<std::string> calls() {
    // Removing the file after reading means the next look sees only calls made since this one.
    auto out = lines_of(read_file(root_ / "calls"));
    fs::remove(root_ / "calls");
    return out;
  }
  // The service log's messages since the last look, without their time stamps.
  std::vector<std::string> log() {
    // Checks that every line carries its bracketed time stamp, then deletes the log so later looks
    // start empty.
    const std::string text = service_log();
    for (const std::string& line : lines_of(text)) {
      EXPECT_TRUE(line.starts_with("[") && line.find("] ") != std::string::npos) << line;
    }
    fs::remove(programdata() / "Tarnwick" / "service.log");
    return log_messages(text);
  }
};

const std::string kAddress =
    "netsh interface ip set address name=\"Tarnwick\" static 10.66.0.2 255.255.255.255";
const std::string kAddLow = "netsh interface ipv4 add route 0.0.0.0/1 interface=\"Tarnwick\"";
const std::string kAddHigh = "netsh interface ipv4 add route 128.0.0.0/1 interface=\"Tarnwick\"";
const std::string kAddV6 = "netsh interface ipv6 add route ::/0 interface=\"Tarnwick\"";
const std::string kDelLow = "netsh interface ipv4 delete route 0.0.0.0/1 interface=\"Tarnwick\"";
const std::string kDelHigh = "netsh interface ipv4 delete route 128.0.0.0/1 interface=\"Tarnwick\"";
const std::string kDelV6 = "netsh interface ipv6 delete route ::/0 interface=\"Tarnwick\"";
const std::string kListing = "netsh interface ipv4 show route";
const std::string kDnsStatic = "netsh interface ip set dns name=\"Tarnwick\" static 1.1.1.1";
const std::string kDnsDhcp = "netsh interface ip set dns name=\"Tarnwick\" dhcp";
// The tunnel server's /32 host route is deleted by length and metric, with no interface given,
// before any new one is added.
const std::string kRouteDelete = "route delete " + kServer + " mask 255.255.255.255 metric 5";

// Only the netsh commands appear in the log, each as "netsh {args}".
std::vector<std::string> netsh_only(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (c.starts_with("netsh ") && c != kListing) out.push_back(c);
  }
  return out;
}

TEST_F(FakeTools, FullTunnelStepsInOrderAndTheirTeardown) {
  put("listing",
      "Publish  Type      Met  Prefix                    Idx  Gateway/Interface Name\n"
      "No       Manual    25   0.0.0.0/0                   2  192.0.2.1\r\n"
      "No       Manual    5    0.0.0.0/0                   3  192.0.2.5\r\n");
  // One line answers the single alias query that this setup makes.
  put("aliases", "eth0\n");
  // 10.0.0.0/8 gets no route of its own in a full tunnel; only the first DNS server is set.
  const auto c = config({{{{10, 0, 0, 0}}, 8}, {{{0, 0, 0, 0}}, 0}}, {{{1, 1, 1, 1}}, {{9, 9, 9, 9}}});
  ASSERT_TRUE(configure_network(places_, log_, c));
  // Worked through: the listing's metrics are 25 and 5, so the gateway is 192.0.2.5. The alias
  // answer is eth0, so the host route goes on eth0 through 192.0.2.5. After that come the two /1
  // halves, ::/0, the check of each half, and DNS with only the first server, 1.1.1.1.
  const std::vector<std::string> expected = {
      kAddress,
      kRouteDelete,
      kPs + kAliasScript,
      kListing,
      "netsh interface ipv4 add route 198.51.100.7/32 interface=\"eth0\" 192.0.2.5 metric=5",
      kAddLow,
      kAddHigh,
      kAddV6,
      kPs + check_script("0.0.0.0/1"),
      kPs + check_script("128.0.0.0/1"),
      kDnsStatic,
  };
  EXPECT_EQ(calls(), expected);
  EXPECT_EQ(log(), netsh_only(expected));

  // Only the tunnel's own host route goes, by its length and metric, whatever the interface.
  put("aliases", "wlan0\n");
  teardown_network(places_, log_, c);
  // Teardown asks PowerShell nothing, so wlan0 is never read. It deletes the host route, both
  // halves and ::/0, then puts DNS back on DHCP.
  const std::vector<std::string> teardown = {
      kRouteDelete, kDelLow, kDelHigh, kDelV6, kDnsDhcp,
  };
  EXPECT_EQ(calls(), teardown);
  EXPECT_EQ(log(), netsh_only(teardown));
}

TEST_F(FakeTools, RenewedHostRouteFollowsTheDefaultRouteAndKeepsItsNote) {
  const auto c = config({{{{0, 0, 0, 0}}, 0}}, {});
  // No default route: nothing better to put it on, so the route in place is left alone.
  put("aliases", "");
  renew_server_host_route(places_, log_, c.endpoint);
  EXPECT_EQ(calls(), std::vector<std::string>{kPs + kAliasScript});
  EXPECT_TRUE(log().empty());
  EXPECT_FALSE(fs::exists(server_route_record_path(places_)));

  // The default route now leads through wlan0: the old host route goes, the new one is made as
  // a Connect makes it, noted first.
  put("aliases", "wlan0\n");
  put("listing", "No Manual 25 0.0.0.0/0 4 192.0.2.9\n");
  renew_server_host_route(places_, log_, c.endpoint);
  const std::string added =
      "netsh interface ipv4 add route 198.51.100.7/32 interface=\"wlan0\" 192.0.2.9 metric=5";
  EXPECT_EQ(calls(), (std::vector<std::string>{kPs + kAliasScript, kRouteDelete, kListing, added}));
  EXPECT_EQ(log(), std::vector<std::string>{added});
  // The record holds the server address followed by a line feed.
  EXPECT_EQ(read_file(server_route_record_path(places_)), "198.51.100.7\n");

  // The teardown removes it and its note, wherever it was put.
  teardown_network(places_, log_, c);
  // The host route is deleted by length and metric, so it goes whichever interface it was put on.
  EXPECT_EQ(calls().front(), kRouteDelete);
  EXPECT_FALSE(fs::exists(server_route_record_path(places_)));
}

// A split tunnel gets one route per prefix and no host route, halves, IPv6 route or route check.
// With no DNS servers given, DNS is never touched, on setup or on teardown.
TEST_F(FakeTools, SplitTunnelOneRoutePerPrefixAndNothingElse) {
  put("aliases", "eth0\n");
  const auto c = config({{{{10, 0, 0, 0}}, 8}, {{{192, 168, 50, 0}}, 24}}, {});
  ASSERT_TRUE(configure_network(places_, log_, c));
  const std::vector<std::string> expected = {
      kAddress,
      "netsh interface ipv4 add route 10.0.0.0/8 interface=\"Tarnwick\"",
      "netsh interface ipv4 add route 192.168.50.0/24 interface=\"Tarnwick\"",
  };
  EXPECT_EQ(calls(), expected);
  EXPECT_EQ(log(), expected);

  teardown_network(places_, log_, c);
  const std::vector<std::string> teardown = {
      "netsh interface ipv4 delete route 10.0.0.0/8 interface=\"Tarnwick\"",
      "netsh interface ipv4 delete route 192.168.50.0/24 interface=\"Tarnwick\"",
  };
  EXPECT_EQ(calls(), teardown);
  EXPECT_EQ(log(), teardown);
}

TEST_F(FakeTools, HostRouteFollowsWhatTheQueriesFind) {
  const std::string gateway_listing = "No Manual 25 0.0.0.0/0 2 192.0.2.1\n";
  const struct {
    const char* name;
    std::string aliases;
    std::string listing;
    bool listing_fails;
    // Every case shares the same head (address, host route deletion) and the same tail (halves,
    // ::/0, checks), so only the middle varies.
    std::vector<std::string> between;  // the calls between the route deletion and 0.0.0.0/1
  } cases[] = {
      {"no gateway: the interface is asked again",
       "eth0\nwlan0\n",
       "No Manual 1 0.0.0.0/0 2 eth0\n",
       false,
       {kPs + kAliasScript, kListing, kPs + kAliasScript,
        "netsh interface ipv4 add route 198.51.100.7/32 interface=\"wlan0\" metric=5"}},
      {"listing fails: no gateway",
       "eth0\neth0\n",
       gateway_listing,
       true,
       {kPs + kAliasScript, kListing, kPs + kAliasScript,
        "netsh interface ipv4 add route 198.51.100.7/32 interface=\"eth0\" metric=5"}},
      {"no default route: no host route",
       "",
       gateway_listing,
       false,
       {kPs + kAliasScript, kListing, kPs + kAliasScript}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("aliases", c.aliases);
    put("listing", c.listing);
    // A failing listing prints "Boom." and exits 1. Like a listing with only an on-link route, it
    // yields no gateway, so the interface is asked for again.
    if (c.listing_fails) put("fail", "interface ipv4 show route\n");
    ASSERT_TRUE(configure_network(places_, log_, config({{{{1, 2, 3, 4}}, 0}}, {})));
    std::vector<std::string> expected = {kAddress, kRouteDelete};
    expected.insert(expected.end(), c.between.begin(), c.between.end());
    for (const auto& tail :
         {kAddLow, kAddHigh, kAddV6, kPs + check_script("0.0.0.0/1"), kPs + check_script("128.0.0.0/1")}) {
      expected.push_back(tail);
    }
    EXPECT_EQ(calls(), expected);
    // Removed so the failure does not carry into the next case.
    fs::remove(root_ / "fail");
  }
}

TEST_F(FakeTools, FatalStepsReturnTheirTextAndStopIgnoredStepsDoNot) {
  put("aliases", "eth0\n");
  put("listing", "No Manual 25 0.0.0.0/0 2 192.0.2.1\n");
  const auto full = config({{{{0, 0, 0, 0}}, 0}}, {{{1, 1, 1, 1}}});
  const auto split = config({{{{10, 0, 0, 0}}, 8}, {{{192, 168, 50, 0}}, 24}}, {{{1, 1, 1, 1}}});
  const std::string host =
      "netsh interface ipv4 add route 198.51.100.7/32 interface=\"eth0\" 192.0.2.1 metric=5";
  // Drops the tool name, leaving exactly the argument line the fake compares with "$*".
  const auto args = [](const std::string& call) { return call.substr(call.find(' ') + 1); };
  const struct {
    const char* name;
    // Held by reference; full and split live until the end of the test.
    const TunnelConfig& config;
    std::string fail;     // argument line that fails
    std::string missing;  // prefix the route check does not see
    std::optional<std::string> error;
    std::string last;  // the last call made
  } cases[] = {
      {"address", full, args(kAddress), "", kAddress + " :  Boom.", kAddress},
      {"second split route", split, "interface ipv4 add route 192.168.50.0/24 interface=\"Tarnwick\"", "",
       "netsh interface ipv4 add route 192.168.50.0/24 interface=\"Tarnwick\" :  Boom.",
       "netsh interface ipv4 add route 192.168.50.0/24 interface=\"Tarnwick\""},
      {"first half", full, args(kAddLow), "", kAddLow + " :  Boom.", kAddLow},
      {"second half", full, args(kAddHigh), "", kAddHigh + " :  Boom.", kAddHigh},
      {"route check", full, "", "128.0.0.0/1", "route 128.0.0.0/1 absente après configuration",
       kPs + check_script("128.0.0.0/1")},
      {"DNS in split mode", split, args(kDnsStatic), "", kDnsStatic + " :  Boom.", kDnsStatic},
      {"route deletion is ignored", full, args(kRouteDelete), "", std::nullopt, kDnsStatic},
      {"host route is ignored", full, args(host), "", std::nullopt, kDnsStatic},
      {"IPv6 route is ignored", full, args(kAddV6), "", std::nullopt, kDnsStatic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("aliases", "eth0\n");
    // An empty line in `fail` matches only an empty argument line, which no tool receives here.
    put("fail", c.fail + "\n");
    // An empty line in `missing` looks for two adjacent quotes, which no check script contains.
    put("missing", c.missing + "\n");
    auto result = configure_network(places_, log_, c.config);
    // A fatal step's error gives its full command line followed by the tool's printed text, and
    // the run stops there. An ignored step's failure still lets the run reach DNS.
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error();
    }
    const auto made = calls();
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.back(), c.last);
    (void)log();
  }
}

TEST_F(FakeTools, RouteCheckWithoutPowerShell) {
  fs::remove(root_ / "system32" / "powershell");
  // A copy, so the fixture's places_ keeps its search path. An empty folder as the only search
  // path leaves PowerShell unfindable anywhere.
  auto places = places_;
  places.search_path = {root_ / "empty"};
  auto result = configure_network(places, log_, config({{{{0, 0, 0, 0}}, 0}}, {}));
  ASSERT_FALSE(result);
  // The error names the route-check step and the system's message. Both alias queries fail to run
  // without being recorded, so no host route is added, though the listing is still read.
  EXPECT_EQ(result.error(), "vérification route : powershell : No such file or directory");
  // Without PowerShell there is no default interface either, so no host route.
  EXPECT_EQ(calls(), (std::vector<std::string>{kAddress, kRouteDelete, kListing, kAddLow, kAddHigh, kAddV6}));
}

// ---------------------------------------------------------------------------------------------
// Writing the library out.

class WintunFile : public ::testing::Test {
 protected:
  TempDir temp_{"tw-wintun-file"};
  const fs::path root_ = temp_.path();
  // Not created by the fixture; each test makes it, or puts a file in its place.
  const fs::path temp_folder_ = root_ / "temp";
};

std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path());
  return out;
}

TEST_F(WintunFile, EachCopyIsWrittenWholeInAPrivateFolderOfItsOwnThatGoesWithIt) {
  const auto bytes = wintun::wintun_dll();
  // The embedded library as a string, for byte-for-byte comparison with each written copy.
  const std::string embedded(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const fs::path temp = root_ / "temp";
  // The fixed name that any user can take first is not used, whatever lies there.
  fs::create_directories(temp);
  // A file already sits at temp/tarnwick. Each copy must use a new folder and leave that file as
  // it is.
  std::ofstream(temp / "tarnwick") << "someone else's";

  // Held in optionals so each copy can be dropped at a chosen point with reset().
  std::optional<ExtractedLibrary> first(extract_wintun(temp_folder_).value());
  std::optional<ExtractedLibrary> second(extract_wintun(temp_folder_).value());
  for (const auto& library : {&*first, &*second}) {
    const fs::path folder = library->path().parent_path();
    EXPECT_EQ(folder.parent_path(), temp);
    EXPECT_TRUE(folder.filename().string().starts_with("tarnwick-")) << folder;
    EXPECT_EQ(library->path().filename(), "wintun.dll");
    EXPECT_EQ(read_file(library->path()), embedded);
    struct stat info {};
    // lstat does not follow a symbolic link, so the folder itself must be a real directory owned
    // by the effective user with mode 0700 exactly.
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
  // Two extractions give two separate folders.
  EXPECT_NE(first->path(), second->path());

  // A reader of the file (as a loaded copy is) keeps all of it once the copy is dropped.
  const int old = ::open(first->path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old, 0);
  const fs::path first_folder = first->path().parent_path();
  first.reset();
  EXPECT_FALSE(fs::exists(first_folder));
  struct stat info {};
  ASSERT_EQ(::fstat(old, &info), 0);
  EXPECT_EQ(static_cast<std::size_t>(info.st_size), embedded.size());
  ::close(old);
  EXPECT_EQ(read_file(second->path()), embedded);

  const fs::path second_folder = second->path().parent_path();
  second.reset();
  EXPECT_FALSE(fs::exists(second_folder));
  // Dropping both copies leaves only the file that was already there, unchanged.
  EXPECT_EQ(entries(temp), std::vector<fs::path>{temp / "tarnwick"});
  EXPECT_EQ(read_file(temp / "tarnwick"), "someone else's");
}

TEST_F(WintunFile, ReportsFolderAndWriteErrorsAndLeavesNothingBehind) {
  // A plain file where the folder should be makes folder creation fail with "Not a directory".
  std::ofstream(root_ / "temp") << "a file where the temporary folder should be";
  const auto no_folder = extract_wintun(temp_folder_);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "temp : Not a directory (os error 20)");
  fs::remove(root_ / "temp");

  // A write that the system refuses part-way (here a file-size limit below the library's size).
  fs::create_directories(root_ / "temp");
  // Ignoring SIGXFSZ turns going past the size limit into a failed write (File too large) instead
  // of the process being killed.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // A soft limit of 4096 bytes stops the write part-way through the library.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto cut_short = extract_wintun(temp_folder_);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(cut_short);
  EXPECT_EQ(cut_short.error(), "écriture wintun.dll : File too large (os error 27)");
  // The failed extraction removes its own folder and leaves nothing in temp.
  EXPECT_TRUE(entries(root_ / "temp").empty());
}

}  // namespace
}  // namespace tarnwick::tunnel
