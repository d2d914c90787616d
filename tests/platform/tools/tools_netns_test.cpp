// netsh, route and powershell run for real through the tool runner, inside a network
// namespace made for each test: a TUN interface "Tarnwick" stands for the adapter, a veth "eth0"
// carries the default route. The test thread enters the namespace, so every child the runner
// starts lives there too; the host's routes and resolver are never touched.
#include "platform/paths/paths.hpp"
#include "platform/process/process.hpp"
#include "service/tunnel/network_config.hpp"
#include "service/tunnel/tool_runner.hpp"
#include "tests/support/build_folder.hpp"
#include "tests/support/client_network.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/places.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_log.hpp"
#include "tests/support/tool_output.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace tarnwick::tunnel {
namespace {

using test_support::read_file;
using test_support::read_service_log;
using test_support::tool_output;

using test_support::build_bin;

// What the host's resolver file is, so a test can show it untouched: its content and time of
// change, or nothing when the host has none.
struct HostResolver {
  bool exists = false;
  std::string content;
  std::int64_t changed_seconds = 0;
  long changed_nanoseconds = 0;
  bool operator==(const HostResolver&) const = default;
};

HostResolver host_resolver() {
  struct stat st {};
  if (::stat("/etc/resolv.conf", &st) != 0) return {};
  return {true, read_file("/etc/resolv.conf"), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

class ToolsInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to create network namespaces";
    ASSERT_TRUE(ns_.ok());
    name_ = ns_.name();
    ASSERT_TRUE(fs::exists(build_bin() / "system32" / "netsh"));

    test_support::add_client_network(ns_);
    ASSERT_FALSE(HasFailure());

    inside_ = std::make_unique<test_support::InNetns>(ns_);
    ASSERT_TRUE(inside_->ok());
  }

  // The main table's IPv4 or IPv6 routes as iproute2 reports them.
  nlohmann::json routes(const char* family = "-4") {
    return nlohmann::json::parse(tool_output({"ip", family, "-j", "route", "show", "table", "main"}));
  }
  bool has_route(const std::string& dst, const std::string& dev, const char* family = "-4") {
    for (const auto& r : routes(family)) {
      if (r.value("dst", "") == dst && r.value("dev", "") == dev) return true;
    }
    return false;
  }

  test_support::Netns ns_{"tools"};
  std::unique_ptr<test_support::InNetns> inside_;  // the test thread works inside the namespace
  std::string name_;
  test_support::TempDir temp_{"tw-tools"};
  const fs::path root_ = temp_.path();
  const platform::Places places_ = test_support::places_with_system32(build_bin() / "system32");
  const service_log::Log log_ = test_support::service_log_under(root_);
};

const std::string kAdapter = "name=\"Tarnwick\"";
const std::string kOnAdapter = "interface=\"Tarnwick\"";

TEST_F(ToolsInNamespace, AddressAndSplitTunnelRoutes) {
  ASSERT_TRUE(
      netsh(places_, log_,
            {"interface", "ip", "set", "address", kAdapter, "static", "10.66.0.2", "255.255.255.255"}));
  // A second static address replaces the first, as netsh's "static" does.
  ASSERT_TRUE(
      netsh(places_, log_,
            {"interface", "ip", "set", "address", kAdapter, "static", "10.66.0.3", "255.255.255.255"}));
  const auto addresses =
      nlohmann::json::parse(tool_output({"ip", "-4", "-j", "address", "show", "dev", "Tarnwick"}));
  ASSERT_EQ(addresses.size(), 1u);
  ASSERT_EQ(addresses[0]["addr_info"].size(), 1u);
  EXPECT_EQ(addresses[0]["addr_info"][0]["local"], "10.66.0.3");
  EXPECT_EQ(addresses[0]["addr_info"][0]["prefixlen"], 32);

  for (const char* prefix : {"10.0.0.0/8", "192.168.50.0/24"}) {
    SCOPED_TRACE(prefix);
    ASSERT_TRUE(netsh(places_, log_, {"interface", "ipv4", "add", "route", prefix, kOnAdapter}));
    EXPECT_TRUE(has_route(prefix, "Tarnwick"));
    EXPECT_TRUE(route_present(places_, prefix));
  }
  EXPECT_EQ(netsh(places_, log_, {"interface", "ipv4", "add", "route", "10.0.0.0/8", kOnAdapter}).error(),
            "netsh interface ipv4 add route 10.0.0.0/8 interface=\"Tarnwick\" :  The object already exists.");

  ASSERT_TRUE(netsh(places_, log_, {"interface", "ipv4", "delete", "route", "10.0.0.0/8", kOnAdapter}));
  EXPECT_FALSE(has_route("10.0.0.0/8", "Tarnwick"));
  EXPECT_EQ(route_present(places_, "10.0.0.0/8").error(), "route 10.0.0.0/8 absente après configuration");
  EXPECT_EQ(netsh(places_, log_, {"interface", "ipv4", "delete", "route", "10.0.0.0/8", kOnAdapter}).error(),
            "netsh interface ipv4 delete route 10.0.0.0/8 interface=\"Tarnwick\" :  Element not found.");
  EXPECT_TRUE(has_route("192.168.50.0/24", "Tarnwick"));

  // Every netsh command is in the service log, in order.
  const std::string log = read_service_log(root_);
  EXPECT_NE(log.find("] netsh interface ip set address name=\"Tarnwick\" static 10.66.0.2 255.255.255.255\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] netsh interface ipv4 delete route 10.0.0.0/8 interface=\"Tarnwick\"\n"),
            std::string::npos);
}

TEST_F(ToolsInNamespace, FullTunnelHostRouteThroughTheListedGateway) {
  tool_output({"ip", "route", "add", "default", "via", "192.0.2.5", "dev", "eth0", "metric", "5"});
  // An on-link default route has no gateway to read: the listing shows its interface instead.
  tool_output({"ip", "route", "add", "default", "dev", "eth0", "metric", "1"});
  const std::string server = "198.51.100.7";

  // Nothing to delete yet: the route tool fails, which the configuration ignores.
  auto deleted = run_command(places_, "route", {"delete", server});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_NE(deleted->exit_code, 0u);

  EXPECT_EQ(default_route_interface(places_), std::optional<std::string>("eth0"));
  auto listing = run_command(places_, "netsh", {"interface", "ipv4", "show", "route"});
  ASSERT_TRUE(listing.has_value()) << listing.error();
  ASSERT_EQ(listing->exit_code, 0u);
  // The configuration's own reading of the listing: the on-link route has the lower metric but no
  // gateway, so the routed one is taken.
  const auto gateway = default_gateway(decode_output(listing->stdout_bytes));
  ASSERT_EQ(gateway, std::optional<std::string>("192.0.2.5")) << listing->stdout_bytes;

  ASSERT_TRUE(netsh(
      places_, log_,
      {"interface", "ipv4", "add", "route", server + "/32", "interface=\"eth0\"", *gateway, "metric=5"}));
  ASSERT_TRUE(netsh(places_, log_, {"interface", "ipv4", "add", "route", "0.0.0.0/1", kOnAdapter}));
  ASSERT_TRUE(netsh(places_, log_, {"interface", "ipv4", "add", "route", "128.0.0.0/1", kOnAdapter}));
  ASSERT_TRUE(netsh(places_, log_, {"interface", "ipv6", "add", "route", "::/0", kOnAdapter}));
  EXPECT_TRUE(route_present(places_, "0.0.0.0/1"));
  EXPECT_TRUE(route_present(places_, "128.0.0.0/1"));
  EXPECT_TRUE(has_route("::/1", "Tarnwick", "-6"));
  EXPECT_TRUE(has_route("8000::/1", "Tarnwick", "-6"));

  bool host_route = false;
  for (const auto& r : routes()) {
    if (r.value("dst", "") == server) {
      EXPECT_EQ(r.value("gateway", ""), "192.0.2.5");
      EXPECT_EQ(r.value("dev", ""), "eth0");
      EXPECT_EQ(r.value("metric", 0), 5);
      host_route = true;
    }
  }
  EXPECT_TRUE(host_route);
  // The listing still yields the physical gateway: the halves are not default routes.
  EXPECT_EQ(default_gateway(decode_output(
                run_command(places_, "netsh", {"interface", "ipv4", "show", "route"})->stdout_bytes)),
            std::optional<std::string>("192.0.2.5"));

  // Teardown: the host route goes with `route delete`, the rest with netsh.
  deleted = run_command(places_, "route", {"delete", server});
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->exit_code, 0u) << deleted->stdout_bytes;
  for (const auto& r : routes()) EXPECT_NE(r.value("dst", ""), server);
  EXPECT_FALSE(
      netsh(places_, log_, {"interface", "ipv4", "delete", "route", server + "/32", "interface=\"eth0\""})
          .has_value());
  EXPECT_TRUE(netsh(places_, log_, {"interface", "ipv4", "delete", "route", "0.0.0.0/1", kOnAdapter}));
  EXPECT_TRUE(netsh(places_, log_, {"interface", "ipv4", "delete", "route", "128.0.0.0/1", kOnAdapter}));
  EXPECT_TRUE(netsh(places_, log_, {"interface", "ipv6", "delete", "route", "::/0", kOnAdapter}));
  EXPECT_EQ(route_present(places_, "0.0.0.0/1").error(), "route 0.0.0.0/1 absente après configuration");
  EXPECT_FALSE(has_route("::/1", "Tarnwick", "-6"));
  EXPECT_FALSE(has_route("8000::/1", "Tarnwick", "-6"));
  // The namespace's own default routes are left alone.
  int defaults = 0;
  for (const auto& r : routes()) defaults += r.value("dst", "") == "default" ? 1 : 0;
  EXPECT_EQ(defaults, 3);
}

// A default route with two next hops is listed as the platform shows it, one entry per next hop,
// so that the host route to the server can go over the first, and `route delete` removes it whole.
TEST_F(ToolsInNamespace, ADefaultRouteWithTwoNextHopsIsListedOncePerNextHop) {
  tool_output({"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "eth1p"});
  tool_output({"ip", "address", "add", "198.18.0.2/24", "dev", "eth1"});
  tool_output({"ip", "link", "set", "eth1p", "up"});
  tool_output({"ip", "link", "set", "eth1", "up"});
  tool_output({"ip", "route", "add", "default", "metric", "10", "nexthop", "via", "192.0.2.5", "dev", "eth0",
               "nexthop", "via", "198.18.0.1", "dev", "eth1"});

  EXPECT_EQ(default_route_interface(places_), std::optional<std::string>("eth0"));
  const auto listing = run_command(places_, "netsh", {"interface", "ipv4", "show", "route"});
  ASSERT_TRUE(listing.has_value()) << listing.error();
  const std::string text = decode_output(listing->stdout_bytes);
  EXPECT_EQ(default_gateway(text), std::optional<std::string>("192.0.2.5")) << text;
  std::vector<std::string> next_hops;  // the gateways of the metric-10 default route's lines
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string publish, type, metric, prefix, index, gateway;
    if (words >> publish >> type >> metric >> prefix >> index >> gateway && metric == "10" &&
        prefix == "0.0.0.0/0")
      next_hops.push_back(gateway);
  }
  EXPECT_EQ(next_hops, (std::vector<std::string>{"192.0.2.5", "198.18.0.1"})) << text;

  const auto deleted =
      run_command(places_, "route", {"delete", "0.0.0.0", "mask", "0.0.0.0", "metric", "10"});
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->exit_code, 0u) << deleted->stdout_bytes;
  int defaults = 0;
  for (const auto& r : routes()) {
    if (r.value("dst", "") != "default") continue;
    ++defaults;
    EXPECT_EQ(r.value("metric", 0), 25) << r.dump();  // the namespace's own
  }
  EXPECT_EQ(defaults, 1);
}

// The adapter's IPv6 default route is the two halves of the address space, added both or
// neither; one given a metric is a plain default route; the deletion takes either.
TEST_F(ToolsInNamespace, Ipv6DefaultRouteOnTheAdapter) {
  const std::vector<std::string> add = {"interface", "ipv6", "add", "route", "::/0", kOnAdapter};
  const std::vector<std::string> del = {"interface", "ipv6", "delete", "route", "::/0", kOnAdapter};
  const auto on_adapter = [&] {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& r : routes("-6")) {
      if (r.value("dev", "") == "Tarnwick" && !r.value("dst", "").starts_with("fe80:"))
        out.emplace_back(r.value("dst", ""), r.value("metric", 0));
    }
    return out;
  };
  using Rows = std::vector<std::pair<std::string, int>>;

  ASSERT_TRUE(netsh(places_, log_, add));
  EXPECT_EQ(on_adapter(), (Rows{{"::/1", 1024}, {"8000::/1", 1024}}));
  EXPECT_EQ(netsh(places_, log_, add).error(),
            "netsh interface ipv6 add route ::/0 interface=\"Tarnwick\" :  The object already exists.");
  ASSERT_TRUE(netsh(places_, log_, del));
  EXPECT_EQ(on_adapter(), Rows{});
  EXPECT_EQ(netsh(places_, log_, del).error(),
            "netsh interface ipv6 delete route ::/0 interface=\"Tarnwick\" :  Element not found.");

  // A second half already there: the first is not left alone.
  tool_output({"ip", "-6", "route", "add", "8000::/1", "dev", "Tarnwick"});
  EXPECT_EQ(netsh(places_, log_, add).error(),
            "netsh interface ipv6 add route ::/0 interface=\"Tarnwick\" :  The object already exists.");
  EXPECT_EQ(on_adapter(), (Rows{{"8000::/1", 1024}}));
  ASSERT_TRUE(netsh(places_, log_, del));
  EXPECT_EQ(on_adapter(), Rows{});

  std::vector<std::string> with_metric = add;
  with_metric.push_back("metric=40");
  ASSERT_TRUE(netsh(places_, log_, with_metric));
  EXPECT_EQ(on_adapter(), (Rows{{"default", 40}}));
  ASSERT_TRUE(netsh(places_, log_, del));
  EXPECT_EQ(on_adapter(), Rows{});
}

TEST_F(ToolsInNamespace, NoDefaultRouteMeansNoInterfaceAndNoGateway) {
  tool_output({"ip", "route", "del", "default"});
  EXPECT_EQ(default_route_interface(places_), std::nullopt);
  auto listing = run_command(places_, "netsh", {"interface", "ipv4", "show", "route"});
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->exit_code, 0u);
  EXPECT_EQ(default_gateway(decode_output(listing->stdout_bytes)), std::nullopt);
  EXPECT_EQ(route_present(places_, "0.0.0.0/1").error(), "route 0.0.0.0/1 absente après configuration");
}

TEST_F(ToolsInNamespace, DnsLivesInTheNamespaceResolverOnly) {
  const HostResolver host_before = host_resolver();
  const fs::path file = fs::path("/etc/netns") / name_ / "resolv.conf";

  ASSERT_TRUE(netsh(places_, log_, {"interface", "ip", "set", "dns", kAdapter, "static", "1.1.1.1"}));
  ASSERT_TRUE(netsh(places_, log_, {"interface", "ip", "set", "dns", kAdapter, "static", "9.9.9.9"}));
  EXPECT_EQ(read_file(file), "# DNS of the adapter \"Tarnwick\", set by netsh\nnameserver 9.9.9.9\n");
  // A program started in the namespace resolves with it.
  EXPECT_EQ(tool_output({"ip", "netns", "exec", name_, "cat", "/etc/resolv.conf"}), read_file(file));
  ASSERT_TRUE(netsh(places_, log_, {"interface", "ip", "set", "dns", kAdapter, "dhcp"}));
  EXPECT_FALSE(fs::exists(file));

  // A file of the namespace's own keeps its lines; the adapter's server goes first.
  std::ofstream(file) << "search example\nnameserver 192.0.2.53\n";
  ASSERT_TRUE(netsh(places_, log_, {"interface", "ip", "set", "dns", kAdapter, "static", "1.1.1.1"}));
  EXPECT_EQ(read_file(file),
            "# DNS of the adapter \"Tarnwick\", set by netsh\nnameserver 1.1.1.1\n"
            "search example\nnameserver 192.0.2.53\n");
  ASSERT_TRUE(netsh(places_, log_, {"interface", "ip", "set", "dns", kAdapter, "dhcp"}));
  EXPECT_EQ(read_file(file), "search example\nnameserver 192.0.2.53\n");

  // In a namespace without a name there is no resolver file of its own: refused.
  auto unnamed = run_command(places_, "unshare",
                             {"--net", (build_bin() / "system32" / "netsh").string(), "interface", "ip",
                              "set", "dns", "name=\"lo\"", "static", "1.1.1.1"});
  ASSERT_TRUE(unnamed.has_value()) << unnamed.error();
  EXPECT_EQ(unnamed->exit_code, 1u);
  EXPECT_NE(unnamed->stdout_bytes.find("no resolver configuration of its own"), std::string::npos);

  // The host's file, or its absence, is as it was.
  const HostResolver host_after = host_resolver();
  EXPECT_EQ(host_after.exists, host_before.exists);
  EXPECT_EQ(host_after.content, host_before.content);
  EXPECT_TRUE(host_after == host_before);
}

// The tools run as root for the service: a folder of PATH that another user could fill lends them
// no program, whatever its place; a folder that is root's alone is searched as any other.
TEST_F(ToolsInNamespace, HostToolsComeOnlyFromFoldersNoOtherUserCanFill) {
  const fs::path folder = root_ / "bin";
  fs::create_directory(folder);
  const fs::path ran = root_ / "their-ip-ran";
  std::ofstream(folder / "ip") << "#!/bin/sh\ntouch " << ran.string() << "\n";
  fs::permissions(folder / "ip", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const char* path = std::getenv("PATH");
  const std::string first_in_path = folder.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  auto theirs_first = places_;
  platform::set_variable(theirs_first.environment, "PATH", first_in_path);
  const auto set_address = [&](const char* address) {
    return netsh(theirs_first, log_,
                 {"interface", "ip", "set", "address", kAdapter, "static", address, "255.255.255.255"})
               .has_value() &&
           default_route_interface(theirs_first) == "eth0";
  };

  constexpr uid_t kOther = 65534;
  ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
  EXPECT_TRUE(set_address("10.66.0.2"));
  EXPECT_FALSE(fs::exists(ran));
  const auto addresses =
      nlohmann::json::parse(tool_output({"ip", "-4", "-j", "address", "show", "dev", "Tarnwick"}));
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0]["addr_info"][0]["local"], "10.66.0.2");

  ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  EXPECT_FALSE(set_address("10.66.0.3"));  // what ran was the folder's `ip`, which does nothing
  EXPECT_TRUE(fs::exists(ran));
}

TEST_F(ToolsInNamespace, ErrorsForAMissingInterfaceOrAWrongCommand) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"interface", "ipv4", "add", "route", "10.0.0.0/8", "interface=\"Nope\""},
       "netsh interface ipv4 add route 10.0.0.0/8 interface=\"Nope\" :  The interface \"Nope\" was not "
       "found."},
      {{"interface", "ip", "set", "address", "name=\"Nope\"", "static", "10.0.0.2", "255.255.255.255"},
       "netsh interface ip set address name=\"Nope\" static 10.0.0.2 255.255.255.255 :  The interface "
       "\"Nope\" was "
       "not found."},
      {{"interface", "ip", "set", "dns", "name=\"Nope\"", "static", "1.1.1.1"},
       "netsh interface ip set dns name=\"Nope\" static 1.1.1.1 :  The interface \"Nope\" was not found."},
      {{"interface", "ip", "set", "address", kAdapter, "static", "10.0.0.2", "255.0.255.0"},
       "netsh interface ip set address name=\"Tarnwick\" static 10.0.0.2 255.0.255.0 :  The parameter is "
       "incorrect."},
      {{"interface", "ipv4", "add", "route", "10.0.0.0/33", kOnAdapter},
       "netsh interface ipv4 add route 10.0.0.0/33 interface=\"Tarnwick\" :  The parameter is incorrect."},
      {{"interface", "ipv4", "add", "route", "10.0.0.0/8", kOnAdapter, "metric=5", "metric=6"},
       "netsh interface ipv4 add route 10.0.0.0/8 interface=\"Tarnwick\" metric=5 metric=6 :  The syntax "
       "supplied "
       "for this command is not valid. Check help for the correct syntax."},
      {{"interface", "ipv4", "frobnicate"},
       "netsh interface ipv4 frobnicate :  The following command was not found: interface ipv4 frobnicate."},
  };
  for (const auto& c : cases) EXPECT_EQ(netsh(places_, log_, c.args).error(), c.error);
  // Nothing was added on the way.
  EXPECT_FALSE(has_route("10.0.0.0/8", "Tarnwick"));
  EXPECT_EQ(route_present(places_, "0.0.0.0/1").error(), "route 0.0.0.0/1 absente après configuration");
}

}  // namespace
}  // namespace tarnwick::tunnel
