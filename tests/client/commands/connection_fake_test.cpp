// The connection commands' mapping of what the service answers, against a fake service on the
// port in a network namespace of the test's own, with a local HTTPS API serving the configuration.
#include "client/commands/connection.hpp"

#include <gtest/gtest.h>

#include <asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>

#include "client/commands/settings.hpp"
#include "tests/client/api/support.hpp"
#include "tests/client/service_link/fake_service.hpp"
#include "tests/support/network_environment.hpp"

using namespace std::chrono_literals;
using tarnwick::test::FakeService;

namespace tarnwick::commands {
namespace {

// Registered before any test, so SetUp's ready() check has a network to find.
const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

// The Endpoint line has a non-ASCII character and escaped quotes. kConfigReply carries the same
// text JSON-escaped, and the Connect test checks it reaches the service re-escaped identically.
const std::string kConfigText = "[Interface]\nPrivateKey = k\n\n[Peer]\nEndpoint = \"é\"\n";
const std::string kConfigReply =
    R"({"ok":true,"data":{"config":"[Interface]\nPrivateKey = k\n\n[Peer]\nEndpoint = \"é\"\n","filename":"tw.conf"},"error":null})";
// What vpn_stats gives whenever connected is not true or the reply cannot be read.
const std::string kZeros = R"({"rx_bytes":0,"tx_bytes":0,"connected":false,"error":null})";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// SetUp manages the settings and places taken from api_'s profile, and makes the API answer
// kConfigReply to every request.
class ConnectionFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::PrivateNetwork::ready());
    app_.state().manage(AppSettings{api_.profile.places()});
    app_.state().manage(api_.profile.places());
    api_.server.answer(200, kConfigReply);
  }
  // Valid only after SetUp has managed AppSettings.
  AppSettings& settings() { return *app_.try_state<AppSettings>(); }

  using Command = std::function<asio::awaitable<CommandResult>(webview::AppHandle)>;
  Command connect() {
    return [this](webview::AppHandle app) { return vpn_connect(std::move(app), api_.client); };
  }
  // A command that takes the places, given the profile's.
  using PlacesCommand = asio::awaitable<CommandResult> (*)(webview::AppHandle, const platform::Places&);
  // Adapts commands that also take places, passing the profile's places.
  Command on_places(PlacesCommand command) {
    return [this, command](webview::AppHandle app) { return command(std::move(app), api_.profile.places()); };
  }
  // run blocks until the command ends. start spawns it on the runtime's executor and returns a
  // future, so several commands can be in flight at once.
  CommandResult run(const Command& command) { return app_.runtime().block_on(command(app_)); }
  std::future<CommandResult> start(const Command& command) {
    return asio::co_spawn(app_.runtime().executor(), command(app_), asio::use_future);
  }

  // Declared before app_, so app_ is destroyed first.
  test::ApiTest api_;
  webview::AppHandle app_;
};

struct MappingCase {
  const char* name;
  // Index into the commands vector, which is built in this same order.
  int command;  // 0 connect, 1 disconnect, 2 status, 3 stats
  std::string reply;
  CommandResult expected;
};

CommandResult ok(std::string json) { return json; }
CommandResult fails(std::string text) { return std::unexpected(std::move(text)); }

TEST_F(ConnectionFakeTest, RepliesMapToWhatThePageReceives) {
  const std::vector<Command> commands = {connect(), on_places(vpn_disconnect), on_places(vpn_status),
                                         on_places(vpn_stats)};
  // The table shows which reply fields each command reads. For connect and disconnect, ok decides,
  // and a missing ok is a parse error. For status, only connected being true counts; null or an
  // unreadable reply gives false. For stats, counters are reported only while connected, a null
  // counter becomes 0, and the largest unsigned 64-bit value survives unchanged.
  const std::vector<MappingCase> cases = {
      {"connect refused without a text", 0,
       R"({"ok":false,"error":null})"
       "\n",
       fails("échec connexion")},
      {"connect refused with the service's text", 0,
       R"({"ok":false,"error":"NO_HANDSHAKE"})"
       "\n",
       fails("NO_HANDSHAKE")},
      {"connect done, other fields not looked at", 0,
       R"({"ok":true,"error":"x","connected":false})"
       "\n",
       ok("null")},
      {"connect with an unreadable reply", 0,
       R"({"error":null})"
       "\n",
       fails("réponse : missing field `ok` at line 1 column 14")},
      {"disconnect refused without a text", 1,
       R"({"ok":false,"error":null})"
       "\n",
       fails("échec déconnexion")},
      {"disconnect refused with the service's text", 1,
       R"({"ok":false,"error":"SERVICE_BUSY"})"
       "\n",
       fails("SERVICE_BUSY")},
      {"disconnect done", 1,
       R"({"ok":true,"error":null,"connected":null,"rx":null,"tx":null})"
       "\n",
       ok("null")},
      {"status up though not ok", 2,
       R"({"ok":false,"error":null,"connected":true})"
       "\n",
       ok("true")},
      {"status down", 2,
       R"({"ok":true,"error":null,"connected":false,"rx":0,"tx":0})"
       "\n",
       ok("false")},
      {"status unknown", 2,
       R"({"ok":true,"connected":null})"
       "\n",
       ok("false")},
      {"status unreadable", 2, "nonsense\n", ok("false")},
      {"stats up, one counter null", 3,
       R"({"ok":true,"error":null,"connected":true,"rx":1000,"tx":null})"
       "\n",
       ok(R"({"rx_bytes":1000,"tx_bytes":0,"connected":true,"error":null})")},
      {"stats up, largest counters", 3,
       R"({"ok":true,"connected":true,"rx":18446744073709551615,"tx":7})"
       "\n",
       ok(R"({"rx_bytes":18446744073709551615,"tx_bytes":7,"connected":true,"error":null})")},
      {"stats down with counters", 3,
       R"({"ok":true,"error":null,"connected":false,"rx":5,"tx":7})"
       "\n",
       ok(kZeros)},
      {"stats up though not ok", 3,
       R"({"ok":false,"error":"x","connected":true,"rx":3,"tx":4})"
       "\n",
       ok(R"({"rx_bytes":3,"tx_bytes":4,"connected":true,"error":null})")},
      {"stats unreadable", 3,
       R"({"error":null})"
       "\n",
       ok(kZeros)},
  };
  // A fresh service per case, which must receive exactly one line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service(c.reply);
    ASSERT_TRUE(service.ok());
    EXPECT_EQ(run(commands[static_cast<std::size_t>(c.command)]), c.expected);
    EXPECT_EQ(service.lines().size(), 1u);
  }
}

// The kill switch is read when each connect runs: setting it true, then false, between the two
// runs yields true, then false, in the sent lines.
TEST_F(ConnectionFakeTest, ConnectSendsTheConfigurationAndTheKillSwitchOfThatMoment) {
  FakeService service(R"({"ok":true,"error":null,"connected":null,"rx":null,"tx":null})"
                      "\n");
  ASSERT_TRUE(service.ok());
  settings().kill_switch = true;
  EXPECT_EQ(run(connect()), ok("null"));
  settings().kill_switch = false;
  EXPECT_EQ(run(connect()), ok("null"));

  const auto lines = service.lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string config_json = R"("[Interface]\nPrivateKey = k\n\n[Peer]\nEndpoint = \"é\"\n")";
  EXPECT_NE(
      lines[0].find("\"request\":{\"Connect\":{\"config\":" + config_json + ",\"killswitch\":true}}}\n"),
      std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(",\"killswitch\":false}}}\n"), std::string::npos) << lines[1];
  // The service check before each: a probe ahead of each line. A probe may make a second
  // connection within its time (a loaded machine), so probes are not counted exactly.
  const auto probes_before = service.probes_before_lines();
  ASSERT_EQ(probes_before.size(), 2u);
  EXPECT_GE(probes_before[0], 1);
  EXPECT_GT(probes_before[1], probes_before[0]);
  // Each connect fetches the configuration again, so two connects make two API requests.
  const auto requests = api_.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].action, "config");
  EXPECT_EQ(requests[1].action, "config");
}

// With nothing listening, status and stats degrade to false and zeros, while disconnect is
// rejected with a text. The three run concurrently, yet the whole takes at least 5 s before they
// answer.
TEST_F(ConnectionFakeTest, NoServiceListeningNeverReachesThePageAsSuch) {
  const auto begun = std::chrono::steady_clock::now();
  auto disconnect = start(on_places(vpn_disconnect));
  auto status = start(on_places(vpn_status));
  auto stats = start(on_places(vpn_stats));
  EXPECT_EQ(status.get(), ok("false"));
  EXPECT_EQ(stats.get(), ok(kZeros));
  EXPECT_EQ(disconnect.get(), fails("service Tarnwick indisponible"));
  EXPECT_GE(seconds_since(begun), 5.0);
}

// A service that takes the line but never replies makes disconnect fail with SERVICE_TIMEOUT,
// after at least 5 s.
TEST_F(ConnectionFakeTest, AServiceThatNeverAnswersTimesOut) {
  FakeService service("", FakeService::Mode::silent);
  ASSERT_TRUE(service.ok());
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(run(on_places(vpn_disconnect)), fails("SERVICE_TIMEOUT"));
  EXPECT_GE(seconds_since(begun), 5.0);
  EXPECT_EQ(service.lines().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::commands
