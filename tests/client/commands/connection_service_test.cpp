// The connection commands against the real tarnwick-service in a "pc" namespace, with Debian's
// wireguard-go as the VPN server and a local HTTPS API serving the account's configuration. The
// whole test process lives in the pc namespace, so its runtime's threads reach the service's port.
#include "client/commands/connection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>

#include "client/commands/settings.hpp"
#include "lib/json/writer.hpp"
#include "tests/client/api/support.hpp"
#include "tests/support/build_folder.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_log.hpp"
#include "tests/support/topology.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick::test_support::count;

namespace tarnwick::commands {
namespace {

// Counters read back from vpn_stats; a default Stats, all zero and not connected, is what a
// disconnected client reports.
struct Stats {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  bool connected = false;
};

// Accepts only the exact text vpn_stats answers with, with no white space and error null, so a
// changed format fails the tests' ASSERT_TRUE rather than being half read; a failed command also
// gives nullopt. For example {"rx_bytes":5,"tx_bytes":7,"connected":true,"error":null} gives
// Stats{5, 7, true}.
std::optional<Stats> parse_stats(const CommandResult& result) {
  static const std::regex shape(
      R"(^\{"rx_bytes":(\d+),"tx_bytes":(\d+),"connected":(true|false),"error":null\}$)");
  std::smatch m;
  if (!result || !std::regex_match(*result, m, shape)) return std::nullopt;
  return Stats{std::stoull(m[1]), std::stoull(m[2]), m[3] == "true"};
}

// A successful API envelope whose config member is `text` appended as a JSON string, so the
// configuration's newlines and quotes stay valid JSON; the filename and the null error are fixed.
std::string config_reply(const std::string& text) {
  std::string body = R"({"ok":true,"data":{"config":)";
  json::append_string(body, text);
  return body + R"(,"filename":"tarnwick.conf"},"error":null})";
}

// A failing API envelope with code E; the message is pasted in unescaped, so it must hold no quote
// or backslash, as the messages used here do not.
std::string error_reply(const std::string& message) {
  return R"({"ok":false,"data":null,"error":{"code":"E","message":")" + message + R"("}})";
}

class ConnectionServiceTest : public ::testing::Test {
 protected:
  // Every step asserts, so a fatal failure stops the fixture before any client state is built.
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "needs root for network namespaces";
    ASSERT_TRUE(fs::is_directory(bin_ / "system32")) << bin_;
    ASSERT_TRUE(topology_.ok());
    // Before any thread of the test exists: the runtime's and the API server's threads follow.
    ASSERT_TRUE(test_support::enter_netns(topology_.pc()));
    api_ = std::make_unique<test::ApiTest>();
    // The client's profile is one the service looks through; its token is the newest there.
    auto places = topology_.folders().for_client(api_->profile.places());
    // The tool folder is pointed at the build's system32 so the client uses the programs the build
    // put there, not the topology's default.
    places.system32 = bin_ / "system32";
    // Places is managed both inside AppSettings and on its own, because run() reads the bare
    // Places back through try_state.
    app_.state().manage(AppSettings{places});
    app_.state().manage(places);
  }
  void TearDown() override {
    // Only a test that started the service disconnects at the end, so its tunnel does not outlive
    // it.
    if (serving_) {
      EXPECT_EQ(run(vpn_disconnect), CommandResult("null"));
    }
  }
  // serving_ is set only once both starts succeed, since a failed ASSERT returns early; callers
  // wrap this in ASSERT_NO_FATAL_FAILURE so the test stops too.
  void start_service() {
    ASSERT_TRUE(topology_.start_wireguard_go());
    ASSERT_TRUE(topology_.start_service());
    serving_ = true;
  }

  // Runs a service command to completion on the app's runtime; dereferencing try_state relies on
  // SetUp having managed Places.
  CommandResult run(asio::awaitable<CommandResult> (*command)(webview::AppHandle, const platform::Places&)) {
    return app_.runtime().block_on(command(app_, *app_.try_state<platform::Places>()));
  }
  // vpn_connect takes the API client rather than Places, so it has its own helper.
  CommandResult connect() { return app_.runtime().block_on(vpn_connect(app_, api_->client)); }
  // The actions the API server received, in order, showing which requests the client made.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& r : api_->server.requests()) out.push_back(r.action);
    return out;
  }

  test_support::Topology topology_;
  const fs::path bin_ = test_support::build_bin();
  std::unique_ptr<test::ApiTest> api_;
  webview::AppHandle app_;
  bool serving_ = false;
};

TEST_F(ConnectionServiceTest, WithoutAnInstalledServiceConnectAsksForItAndTouchesNothingElse) {
  api_->server.answer(200, config_reply(topology_.config_text("10.66.0.0/24")));
  const auto begun = std::chrono::steady_clock::now();
  // No service was started, so connect must fail, and only after waiting at least the 8.6 s
  // checked below, without fetching the configuration.
  EXPECT_EQ(connect(), CommandResult(std::unexpected(std::string("SERVICE_REQUIRED"))));
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  EXPECT_GE(waited, 8.6);
  EXPECT_TRUE(actions().empty());
}

TEST_F(ConnectionServiceTest, ConnectCountsTrafficAndDisconnects) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  api_->server.answer(200, config_reply(topology_.config_text("10.66.0.0/24")));
  // Once the service runs, ensure answers true, and status is false before any connect.
  EXPECT_EQ(run(service_ensure), CommandResult("true"));
  EXPECT_EQ(run(vpn_status), CommandResult("false"));

  ASSERT_EQ(connect(), CommandResult("null"));
  EXPECT_EQ(actions(), std::vector<std::string>{"config"});
  EXPECT_EQ(run(vpn_status), CommandResult("true"));
  const auto first = parse_stats(run(vpn_stats));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->connected);

  // One MiB each way; both counters must grow by more than the payload, since tunnel overhead is
  // counted as well.
  constexpr std::size_t kBytes = 1024 * 1024;
  ASSERT_TRUE(topology_.tcp_round_trip(kBytes));
  const auto second = parse_stats(run(vpn_stats));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->connected);
  EXPECT_GT(second->rx, first->rx + kBytes);
  EXPECT_GT(second->tx, first->tx + kBytes);

  EXPECT_EQ(run(vpn_disconnect), CommandResult("null"));
  EXPECT_EQ(run(vpn_status), CommandResult("false"));
  // After disconnect the stats read all zero and not connected, not the last counters.
  EXPECT_EQ(run(vpn_stats), CommandResult(R"({"rx_bytes":0,"tx_bytes":0,"connected":false,"error":null})"));
}

TEST_F(ConnectionServiceTest, AGeneratedConfigurationStandsInAndWithoutAnyNothingIsSent) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  // The stored configuration is missing, so connect must fall back to config/generate.
  api_->server.answer_action("config", 404, error_reply("aucune configuration"));
  api_->server.answer_action("config/generate", 200, config_reply(topology_.config_text("10.66.0.0/24")));
  ASSERT_EQ(connect(), CommandResult("null"));
  EXPECT_EQ(actions(), (std::vector<std::string>{"config", "config/generate"}));
  EXPECT_EQ(run(vpn_status), CommandResult("true"));

  // Now generation fails too: connect reports the API's message and sends no Connect request,
  // which the unchanged count of that service log line proves.
  api_->server.answer_action("config/generate", 500, error_reply("génération impossible"));
  const std::size_t connects = count(topology_.service_log(), "requête Connect traitée");
  EXPECT_EQ(
      connect(),
      CommandResult(std::unexpected(std::string("configuration indisponible : génération impossible"))));
  EXPECT_EQ(count(topology_.service_log(), "requête Connect traitée"), connects);
  EXPECT_EQ(run(vpn_status), CommandResult("true"));  // the earlier tunnel stands
}

}  // namespace
}  // namespace tarnwick::commands
