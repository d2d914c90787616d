// The network configuration for real, inside a network namespace made for each test: a TUN
// interface "Tarnwick" stands for the adapter, a veth "eth0" carries the default route, and the
// stand-in tools change the namespace's routes and resolver file. The system folder holds thin
// wrappers that run the real tools, except for one chosen argument line that they fail, so a
// failing step can be picked. The test thread enters the namespace, so every child the runner
// starts lives there too; the host's routes and resolver are never touched.
#include "platform/paths/paths.hpp"
#include "platform/process/process.hpp"
#include "service/tunnel/network_config.hpp"
#include "service/tunnel/route_watch.hpp"
#include "service/tunnel/server_route_record.hpp"
#include "service/tunnel/wintun_file.hpp"
#include "tests/service/tunnel/network_config_fixture.hpp"
#include "tests/support/build_folder.hpp"
#include "tests/support/child.hpp"
#include "tests/support/client_network.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/tool_output.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace tarnwick::tunnel {
namespace {

using test_support::log_messages;
using test_support::read_file;
using test_support::tool_output;

using test_support::build_bin;

struct RouteRow {
  std::string dst, dev, gateway;
  int metric = 0;
  bool operator==(const RouteRow&) const = default;
};

class NetworkInNamespace : public NetworkConfigFixture {
 protected:
  NetworkInNamespace() : NetworkConfigFixture("tw-netcfg-ns") { places_.temp = root_ / "temp"; }
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to create network namespaces";
    ASSERT_TRUE(ns_.ok());
    name_ = ns_.name();
    const fs::path real = build_bin() / "system32";
    ASSERT_TRUE(fs::exists(real / "netsh")) << real;
    fs::create_directories(root_ / "system32");
    for (const char* tool : {"netsh", "route", "powershell"}) {
      const fs::path file = root_ / "system32" / tool;
      std::ofstream(file)
          << "#!/bin/sh\nD='" << root_.string() << "'\n"
          << "if [ -f \"$D/fail\" ] && grep -qxF -- \"$*\" \"$D/fail\"; then echo Boom.; exit 1; fi\n"
          << "exec '" << (real / tool).string() << "' \"$@\"\n";
      fs::permissions(file, fs::perms::owner_all);
    }

    test_support::add_client_network(ns_);
    ASSERT_FALSE(HasFailure());

    inside_ = std::make_unique<test_support::InNetns>(ns_);
    ASSERT_TRUE(inside_->ok());
  }

  void fail_at(const std::string& args) { std::ofstream(root_ / "fail") << args << "\n"; }

  // The main table's routes of a family, as iproute2 reports them.
  std::vector<RouteRow> routes(const char* family = "-4") {
    std::vector<RouteRow> out;
    for (const auto& r :
         nlohmann::json::parse(tool_output({"ip", family, "-j", "route", "show", "table", "main"}))) {
      out.push_back({r.value("dst", ""), r.value("dev", ""), r.value("gateway", ""), r.value("metric", 0)});
    }
    return out;
  }
  std::vector<RouteRow> routes_on(const std::string& dev, const char* family = "-4") {
    std::vector<RouteRow> out;
    for (auto& r : routes(family)) {
      if (r.dev == dev) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> adapter_addresses() {
    std::vector<std::string> out;
    for (const auto& link :
         nlohmann::json::parse(tool_output({"ip", "-4", "-j", "address", "show", "dev", "Tarnwick"}))) {
      for (const auto& a : link["addr_info"]) {
        out.push_back(a["local"].get<std::string>() + "/" + std::to_string(a["prefixlen"].get<int>()));
      }
    }
    return out;
  }
  fs::path resolver_file() const { return fs::path("/etc/netns") / name_ / "resolv.conf"; }
  bool device_exists(const std::string& name) {
    for (const auto& link : nlohmann::json::parse(tool_output({"ip", "-j", "link", "show"}))) {
      if (link.value("ifname", "") == name) return true;
    }
    return false;
  }

  // The service log's messages, without their time stamps.
  std::vector<std::string> log() { return log_messages(service_log()); }

  // Leaves an adapter "Tarnwick" of the library's own behind, as a service killed mid-tunnel does.
  void leave_orphan_adapter() {
    tool_output({"ip", "link", "del", "Tarnwick"});
    auto library = extract_wintun(places_.temp);
    ASSERT_TRUE(library) << library.error();
    const fs::path ready = root_ / "orphan-ready";
    auto started = platform::start_process(ORPHAN_MAKER, {library->path().string(), ready.string()});
    ASSERT_TRUE(started) << started.error();
    orphan_maker_ = test_support::Child(*started);
    test_support::eventually([&] { return fs::exists(ready) || !orphan_maker_.running(); },
                             std::chrono::seconds(30));
    ASSERT_TRUE(fs::exists(ready) || orphan_maker_.running()) << "the orphan maker ended early";
    ASSERT_TRUE(fs::exists(ready));
    orphan_maker_.stop();
    ASSERT_TRUE(device_exists("Tarnwick")) << "the adapter must outlive its creator";
  }

  test_support::Netns ns_{"netcfg"};
  std::unique_ptr<test_support::InNetns> inside_;  // the test thread works inside the namespace
  std::string name_;
  test_support::Child orphan_maker_;
};

const std::string kAddress =
    "netsh interface ip set address name=\"Tarnwick\" static 10.66.0.2 255.255.255.255";
const std::string kDns = "# DNS of the adapter \"Tarnwick\", set by netsh\nnameserver 1.1.1.1\n";

TEST_F(NetworkInNamespace, SplitTunnelRoutesAddressAndDnsThenTeardown) {
  const auto c = config({{{{10, 0, 0, 0}}, 8}, {{{192, 168, 50, 0}}, 24}}, {{{1, 1, 1, 1}}, {{9, 9, 9, 9}}});
  const auto before = routes();
  const auto eth0_before = routes_on("eth0");
  auto done = configure_network(places_, log_, c);
  ASSERT_TRUE(done) << done.error();

  EXPECT_EQ(adapter_addresses(), std::vector<std::string>{"10.66.0.2/32"});
  std::vector<std::string> on_adapter;
  for (const auto& r : routes_on("Tarnwick")) on_adapter.push_back(r.dst);
  std::sort(on_adapter.begin(), on_adapter.end());
  EXPECT_EQ(on_adapter, (std::vector<std::string>{"10.0.0.0/8", "192.168.50.0/24"}));
  // No host route and nothing else changed outside the adapter.
  EXPECT_EQ(routes_on("eth0"), eth0_before);
  EXPECT_TRUE(routes_on("Tarnwick", "-6").empty());
  EXPECT_EQ(read_file(resolver_file()), kDns);

  teardown_network(places_, log_, c);
  EXPECT_TRUE(routes_on("Tarnwick").empty());
  EXPECT_EQ(routes(), before);
  EXPECT_FALSE(fs::exists(resolver_file()));
  // The address stays: the adapter takes it along when it goes.
  EXPECT_EQ(adapter_addresses(), std::vector<std::string>{"10.66.0.2/32"});
}

TEST_F(NetworkInNamespace, FullTunnelRoutesHostRouteAndDnsThenTeardown) {
  // A second, preferred default route: the host route must follow it.
  tool_output({"ip", "route", "add", "default", "via", "192.0.2.5", "dev", "eth0", "metric", "5"});
  const auto c = config({{{{10, 0, 0, 0}}, 8}, {{{0, 0, 0, 0}}, 0}}, {{{1, 1, 1, 1}}});
  const auto before = routes();
  auto done = configure_network(places_, log_, c);
  ASSERT_TRUE(done) << done.error();

  std::vector<std::string> on_adapter;
  for (const auto& r : routes_on("Tarnwick")) on_adapter.push_back(r.dst);
  std::sort(on_adapter.begin(), on_adapter.end());
  EXPECT_EQ(on_adapter, (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(routes_on("Tarnwick", "-6"),
            (std::vector<RouteRow>{{"::/1", "Tarnwick", "", 1024}, {"8000::/1", "Tarnwick", "", 1024}}));
  const auto eth0 = routes_on("eth0");
  EXPECT_NE(std::find(eth0.begin(), eth0.end(), RouteRow{"198.51.100.7", "eth0", "192.0.2.5", 5}),
            eth0.end());
  EXPECT_EQ(adapter_addresses(), std::vector<std::string>{"10.66.0.2/32"});
  EXPECT_EQ(read_file(resolver_file()), kDns);

  const std::vector<std::string> configured = {
      kAddress,
      "netsh interface ipv4 add route 198.51.100.7/32 interface=\"eth0\" 192.0.2.5 metric=5",
      "netsh interface ipv4 add route 0.0.0.0/1 interface=\"Tarnwick\"",
      "netsh interface ipv4 add route 128.0.0.0/1 interface=\"Tarnwick\"",
      "netsh interface ipv6 add route ::/0 interface=\"Tarnwick\"",
      "netsh interface ip set dns name=\"Tarnwick\" static 1.1.1.1",
  };
  EXPECT_EQ(log(), configured);

  teardown_network(places_, log_, c);
  EXPECT_TRUE(routes_on("Tarnwick").empty());
  EXPECT_TRUE(routes_on("Tarnwick", "-6").empty());
  // The host route is gone and both default routes are left as they were.
  EXPECT_EQ(routes(), before);
  EXPECT_FALSE(fs::exists(resolver_file()));
}

TEST_F(NetworkInNamespace, FullTunnelRemovesOnlyItsOwnHostRouteToTheServer) {
  // The on-link subnet is 192.0.2.0/24 on eth0, the default route goes via 192.0.2.1 (metric 25).
  const struct {
    const char* what;
    Ipv4Address server;
    std::vector<std::vector<std::string>> already;  // routes there before the tunnel
    std::vector<RouteRow> gone;                     // of those, what the tunnel may remove
  } rows[] = {
      {"the user's own host route to the server",
       {{198, 51, 100, 7}},
       {{"198.51.100.7/32", "via", "192.0.2.1", "dev", "eth0"}},
       {}},
      {"the user's own host route via another gateway",
       {{198, 51, 100, 7}},
       {{"198.51.100.7/32", "via", "192.0.2.9", "dev", "eth0", "metric", "40"}},
       {}},
      {"a server that is the subnet's network address", {{192, 0, 2, 0}}, {}, {}},
      {"a route to a network the server's address names",
       {{198, 51, 100, 0}},
       {{"198.51.100.0/24", "via", "192.0.2.1", "dev", "eth0"}},
       {}},
      {"an earlier run's host route, never torn down",
       {{198, 51, 100, 7}},
       {{"198.51.100.7/32", "via", "192.0.2.1", "dev", "eth0", "metric", "5"}},
       {{"198.51.100.7", "eth0", "192.0.2.1", 5}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& route : row.already) {
      std::vector<std::string> argv = {"ip", "route", "add"};
      argv.insert(argv.end(), route.begin(), route.end());
      tool_output(argv);
    }
    auto before = routes();
    for (const auto& removed : row.gone) std::erase(before, removed);
    auto c = config({{{{0, 0, 0, 0}}, 0}}, {});
    c.endpoint.address = row.server;
    auto done = configure_network(places_, log_, c);
    ASSERT_TRUE(done) << done.error();
    const auto host = RouteRow{to_string(row.server), "eth0", "192.0.2.1", 5};
    const auto eth0 = routes_on("eth0");
    EXPECT_NE(std::find(eth0.begin(), eth0.end(), host), eth0.end());
    teardown_network(places_, log_, c);
    EXPECT_EQ(routes(), before);
    for (const auto& route : row.already) {  // what is still there, for the next row
      std::vector<std::string> argv = {"ip", "route", "del"};
      argv.insert(argv.end(), route.begin(), route.end());
      test_support::run(argv);
    }
  }
}

TEST_F(NetworkInNamespace, FullTunnelWithoutDefaultRouteHasNoHostRoute) {
  tool_output({"ip", "route", "del", "default"});
  auto done = configure_network(places_, log_, config({{{{1, 2, 3, 4}}, 0}}, {}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(routes_on("Tarnwick").size(), 2u);
  for (const auto& r : routes()) EXPECT_NE(r.dst, "198.51.100.7");
  EXPECT_FALSE(fs::exists(resolver_file()));
}

TEST_F(NetworkInNamespace, FailedStepIsReturnedAndTeardownUndoesWhatWasDone) {
  fail_at("interface ipv4 add route 128.0.0.0/1 interface=\"Tarnwick\"");
  const auto c = config({{{{0, 0, 0, 0}}, 0}}, {{{1, 1, 1, 1}}});
  const auto before = routes();
  auto done = configure_network(places_, log_, c);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "netsh interface ipv4 add route 128.0.0.0/1 interface=\"Tarnwick\" :  Boom.");
  // What came before the failure is in place, what came after is not.
  EXPECT_EQ(routes_on("Tarnwick"), (std::vector<RouteRow>{{"0.0.0.0/1", "Tarnwick", "", 0}}));
  const auto eth0 = routes_on("eth0");
  EXPECT_NE(std::find(eth0.begin(), eth0.end(), RouteRow{"198.51.100.7", "eth0", "192.0.2.1", 5}),
            eth0.end());
  EXPECT_TRUE(routes_on("Tarnwick", "-6").empty());
  EXPECT_FALSE(fs::exists(resolver_file()));

  fs::remove(root_ / "fail");
  teardown_network(places_, log_, c);
  EXPECT_EQ(routes(), before);
}

TEST_F(NetworkInNamespace, IgnoredIpv6RouteFailureStillConfigures) {
  fail_at("interface ipv6 add route ::/0 interface=\"Tarnwick\"");
  auto done = configure_network(places_, log_, config({{{{0, 0, 0, 0}}, 0}}, {{{1, 1, 1, 1}}}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(routes_on("Tarnwick").size(), 2u);
  EXPECT_TRUE(routes_on("Tarnwick", "-6").empty());
  EXPECT_EQ(read_file(resolver_file()), kDns);
}

// Whatever the system's IPv6 default routes at Connect, and whatever better one comes later (a
// router advertisement, a second uplink), IPv6 goes into the adapter; the teardown takes only the
// adapter's routes.
TEST_F(NetworkInNamespace, AdaptersIpv6DefaultRouteStaysPreferredOverTheSystemsOwn) {
  tool_output({"ip", "-6", "address", "add", "2001:db8::2/64", "dev", "eth0", "nodad"});
  const struct {
    const char* name;
    const char* system_metric;  // of the system's own IPv6 default route at Connect, none when null
  } cases[] = {
      {"no default route of the system's", nullptr},
      {"the usual default route", "1024"},
      {"a default route with the lowest metric there is", "1"},
  };
  const auto c = config({{{{0, 0, 0, 0}}, 0}}, {});
  const auto goes_to_adapter = [](const char* address) {
    return tool_output({"ip", "-6", "route", "get", address}).find("dev Tarnwick") != std::string::npos;
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    if (row.system_metric) {
      tool_output({"ip", "-6", "route", "add", "default", "via", "2001:db8::1", "dev", "eth0", "metric",
                   row.system_metric});
    }
    const auto before = routes("-6");
    ASSERT_TRUE(configure_network(places_, log_, c));
    EXPECT_TRUE(goes_to_adapter("2001:db8:ffff::1"));
    EXPECT_TRUE(goes_to_adapter("fd00::1"));
    // The system's own default route is still there beside the adapter's.
    const auto during = routes("-6");
    for (const auto& r : before) EXPECT_NE(std::find(during.begin(), during.end(), r), during.end());

    // A default route of metric 2 comes after the Connect (a router advertisement, a second uplink).
    const RouteRow better{"default", "eth0", "2001:db8::1", 2};
    tool_output({"ip", "-6", "route", "add", "default", "via", "2001:db8::1", "dev", "eth0", "metric", "2"});
    EXPECT_TRUE(goes_to_adapter("2001:db8:ffff::1"));
    EXPECT_TRUE(goes_to_adapter("fd00::1"));

    teardown_network(places_, log_, c);
    auto after = routes("-6");
    const auto added = std::find(after.begin(), after.end(), better);
    ASSERT_NE(added, after.end());
    after.erase(added);
    EXPECT_EQ(after, before);
    tool_output({"ip", "-6", "route", "del", "default", "dev", "eth0", "metric", "2"});
    if (row.system_metric) {
      tool_output({"ip", "-6", "route", "del", "default", "dev", "eth0", "metric", row.system_metric});
    }
  }
}

TEST_F(NetworkInNamespace, AdaptersDnsLinesGoAfterTheAdapterHasGone) {
  // The namespace's own resolver lines, which must come out of it all byte for byte.
  fs::create_directories(resolver_file().parent_path());
  std::ofstream(resolver_file()) << "search example.net\nnameserver 192.0.2.53\noptions edns0\n";
  const std::string resolver_before = read_file(resolver_file());
  const auto c = config({{{{10, 0, 0, 0}}, 8}}, {{{1, 1, 1, 1}}});
  // The adapter vanishes under a live tunnel, or with a reboot after a crash: the teardown,
  // or the next start's clean-up, still removes its server.
  const struct {
    const char* name;
    void (*after_adapter_gone)(const platform::Places&, const service_log::Log&, const TunnelConfig&);
  } ways[] = {
      {"teardown", [](const platform::Places& places, const service_log::Log& log,
                      const TunnelConfig& config) { teardown_network(places, log, config); }},
      {"clean-up", [](const platform::Places& places, const service_log::Log& log,
                      const TunnelConfig&) { cleanup_orphans(places, log); }},
  };
  tool_output({"ip", "link", "del", "Tarnwick"});  // each way makes its own
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    tool_output({"ip", "tuntap", "add", "dev", "Tarnwick", "mode", "tun"});
    tool_output({"ip", "link", "set", "Tarnwick", "up"});
    ASSERT_TRUE(configure_network(places_, log_, c));
    ASSERT_EQ(read_file(resolver_file()), kDns + resolver_before);
    tool_output({"ip", "link", "del", "Tarnwick"});
    way.after_adapter_gone(places_, log_, c);
    EXPECT_EQ(read_file(resolver_file()), resolver_before);
  }
  fs::remove_all(resolver_file().parent_path());
}

TEST_F(NetworkInNamespace, RouteWatchHearsTheDefaultRouteComeBack) {
  std::mutex lock;
  std::condition_variable heard;
  int calls = 0;
  auto watch = DefaultRouteWatch::start(log_, [&] {
    const std::lock_guard held(lock);
    ++calls;
    heard.notify_all();
  });
  ASSERT_TRUE(watch) << watch.error();
  const auto heard_within = [&](int count) {
    std::unique_lock held(lock);
    // A liveness bound: the watch settles for a fraction of a second.
    return heard.wait_for(held, std::chrono::seconds(30), [&] { return calls >= count; });
  };

  tool_output({"ip", "route", "add", "default", "via", "192.0.2.5", "dev", "eth0", "metric", "30"});
  EXPECT_TRUE(heard_within(1));
  tool_output({"ip", "route", "del", "default", "via", "192.0.2.5"});
  EXPECT_TRUE(heard_within(2));
  watch->reset();  // returns while the watch waits
}

const std::vector<std::string> kCleanupRoutes = {
    "netsh interface ipv4 delete route 0.0.0.0/1 interface=\"Tarnwick\"",
    "netsh interface ipv4 delete route 128.0.0.0/1 interface=\"Tarnwick\"",
    "netsh interface ipv6 delete route ::/0 interface=\"Tarnwick\"",
    "netsh interface ip set dns name=\"Tarnwick\" dhcp",
};

std::vector<std::string> then(std::vector<std::string> lines, const std::string& last) {
  lines.push_back(last);
  return lines;
}

TEST_F(NetworkInNamespace, CleanupRemovesLeftoverRoutesAndTheAdapterOfAKilledRun) {
  // The namespace's own resolver line, which must come out of it all as it was.
  fs::create_directories(resolver_file().parent_path());
  std::ofstream(resolver_file()) << "nameserver 192.0.2.53\n";
  const std::string resolver_before = read_file(resolver_file());
  leave_orphan_adapter();
  // The killed run had set the adapter's DNS server too.
  const auto dns = test_support::run({(root_ / "system32" / "netsh").string(), "interface", "ip", "set",
                                      "dns", "name=\"Tarnwick\"", "static", "1.1.1.1"});
  ASSERT_EQ(dns.exit_code, 0) << dns.out;
  ASSERT_EQ(read_file(resolver_file()), kDns + resolver_before);
  for (const std::vector<std::string>& route :
       std::vector<std::vector<std::string>>{{"-4", "route", "add", "0.0.0.0/1", "dev", "Tarnwick"},
                                             {"-4", "route", "add", "128.0.0.0/1", "dev", "Tarnwick"},
                                             {"-6", "route", "add", "::/0", "dev", "Tarnwick"}}) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), route.begin(), route.end());
    tool_output(argv);
  }
  ASSERT_EQ(routes_on("Tarnwick").size(), 2u);
  const auto defaults = routes_on("eth0");

  cleanup_orphans(places_, log_);
  EXPECT_FALSE(device_exists("Tarnwick"));
  EXPECT_TRUE(routes_on("Tarnwick").empty());
  EXPECT_TRUE(routes_on("Tarnwick", "-6").empty());
  EXPECT_EQ(routes_on("eth0"), defaults);
  EXPECT_EQ(read_file(resolver_file()), resolver_before);  // the DNS went with the adapter
  EXPECT_EQ(log(), then(kCleanupRoutes, "nettoyage orphelin : adaptateur résiduel supprimé (API wintun)"));
  fs::remove_all(resolver_file().parent_path());
}

TEST_F(NetworkInNamespace, CleanupRemovesTheHostRouteOfAFullTunnelNeverTornDown) {
  // The user's own route to the server, which is not the tunnel's and stays.
  tool_output({"ip", "route", "add", "198.51.100.7/32", "via", "192.0.2.9", "dev", "eth0", "metric", "40"});
  const auto before = routes();
  const auto c = config({{{{0, 0, 0, 0}}, 0}}, {});
  auto done = configure_network(places_, log_, c);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(server_route_record_path(places_)), "198.51.100.7\n");

  // The run ends here without its teardown; the next one's clean-up finds the note.
  cleanup_orphans(places_, log_);
  EXPECT_EQ(routes(), before);
  EXPECT_FALSE(fs::exists(server_route_record_path(places_)));
  cleanup_orphans(places_, log_);  // nothing noted: nothing more goes
  EXPECT_EQ(routes(), before);

  // A tunnel torn down as it should be takes its note along; a split tunnel never makes one.
  ASSERT_TRUE(configure_network(places_, log_, c));
  teardown_network(places_, log_, c);
  EXPECT_FALSE(fs::exists(server_route_record_path(places_)));
  ASSERT_TRUE(configure_network(places_, log_, config({{{{10, 0, 0, 0}}, 8}}, {})));
  EXPECT_FALSE(fs::exists(server_route_record_path(places_)));
}

TEST_F(NetworkInNamespace, CleanupOnACleanSystemAndWhenTheLibraryCannotBeWritten) {
  const std::string none = "nettoyage orphelin : pas d'adaptateur résiduel (API wintun)";
  // An interface of that name that the library did not make is not its adapter: it stays.
  cleanup_orphans(places_, log_);
  EXPECT_TRUE(device_exists("Tarnwick"));
  tool_output({"ip", "link", "del", "Tarnwick"});
  cleanup_orphans(places_, log_);
  // Without the library's file the clean-up stops after the routes, with one line.
  fs::remove_all(root_ / "temp");
  std::ofstream(root_ / "temp") << "a file where the temporary folder should be";
  cleanup_orphans(places_, log_);

  std::vector<std::string> expected = then(kCleanupRoutes, none);
  for (const auto& line : then(kCleanupRoutes, none)) expected.push_back(line);
  for (const auto& line : then(kCleanupRoutes, "nettoyage orphelin : temp : Not a directory (os error 20)")) {
    expected.push_back(line);
  }
  EXPECT_EQ(log(), expected);
}

}  // namespace
}  // namespace tarnwick::tunnel
