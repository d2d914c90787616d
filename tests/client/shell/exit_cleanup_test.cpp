// The exit handling in a running application, in a private network: the service stand-in on the
// request port and a real local HTTPS server in place of the API, which sees the sign-out with the
// session token before the token is deleted. Then the client itself, ended by a signal as a
// desktop's log-out or a terminal ends it.
#include "client/shell/exit_cleanup.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "client/api/token_store.hpp"
#include "tests/client/api/support.hpp"
#include "tests/client/service_link/fake_service.hpp"
#include "tests/lib/webview/fixture.hpp"
#include "tests/support/build_folder.hpp"
#include "tests/support/child.hpp"
#include "tests/support/network_environment.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/wait.hpp"

namespace tarnwick::shell {
namespace {

[[maybe_unused]] ::testing::Environment* const private_network =
    ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

TEST(ExitCleanup, DisconnectsSignsOutAtTheApiWithTheTokenThenDeletesIt) {
  ASSERT_TRUE(test::PrivateNetwork::ready());
  test_support::TempDir scratch("tw-exit-cleanup");
  auto places = platform::places_from_environment();
  places.appdata = scratch.path() / "appdata";
  places.data_home = scratch.path() / "data";
  places.users = scratch.path() / "users";
  test::FakeService service("{\"ok\":true}\n");
  ASSERT_TRUE(service.ok());
  const test::Pki pki(scratch.path());
  test::Server api_server(pki);
  api_server.answer(200, R"({"ok":true,"data":{}})");
  ASSERT_TRUE(api::save_auth_token(places, "jeton-de-session"));
  const auto token_file = api::auth_token_path(places);
  ASSERT_TRUE(token_file);

  webview::Context context;
  context.product_name = "Essai";
  context.identifier = "org.tarnwick.exitcleanuptest";
  context.assets = test_gui::serve_pages({});
  webview::Builder builder;
  builder.manage(api::ApiClientTestAccess::make(places, api_server.base(), pki.ca_pem));
  const int code = test_gui::run_in_loop(
      std::move(builder), std::move(context), [](webview::App& app) { app.exit(0); },
      [&places](webview::App& app, webview::RunEvent& event) { exit_cleanup(places, app, event); });

  EXPECT_EQ(code, 0);  // never prevented
  ASSERT_EQ(service.lines().size(), 1u);
  EXPECT_NE(service.lines()[0].find("\"request\":\"Disconnect\""), std::string::npos) << service.lines()[0];
  const auto requests = api_server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].action, "auth/logout");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer jeton-de-session");
  EXPECT_FALSE(std::filesystem::exists(*token_file));
}

// Whether the process has a handler of its own for `signum` (the SigCgt mask of its status).
bool catches(pid_t pid, int signum) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigCgt:")) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (signum - 1)) & 1;
  }
  return false;
}

bool any_disconnect(const test::FakeService& service) {
  const auto lines = service.lines();
  return std::ranges::any_of(lines, [](const std::string& line) {
    return line.find("\"request\":\"Disconnect\"") != std::string::npos;
  });
}

// The client program, signed in (a session token saved), its folders in a scratch folder named by
// the variables it reads at its start; killed if a test leaves it running.
class SignedInClient {
 public:
  SignedInClient()
      : scratch_("tw-exit-signal"),
        appdata_("APPDATA", (scratch_.path() / "appdata").string()),
        system32_("TARNWICK_SYSTEM32", (scratch_.path() / "system32").string()),
        programdata_("TARNWICK_PROGRAMDATA", (scratch_.path() / "programdata").string()),
        users_("TARNWICK_USERS", (scratch_.path() / "users").string()) {
    // Saved in the places the client is about to read.
    const auto places = platform::places_from_environment();
    if (!api::save_auth_token(places, "jeton-de-session")) return;
    token_file_ = api::auth_token_path(places).value_or("");
    client_ = test_support::Child(test_support::spawn({(test_support::build_bin() / "tarnwick").string()}));
  }

  pid_t pid() const { return client_.pid(); }
  const std::filesystem::path& token_file() const { return token_file_; }
  // Up: its event loop takes the signal, and its page's start-up has looked for the service.
  bool up(int signum, const test::FakeService& service) const {
    return test_support::eventually([&] { return catches(pid(), signum) && service.probes() > 0; },
                                    std::chrono::seconds(60));
  }
  // Its wait status once it ended within `bound`.
  std::optional<int> ended_within(std::chrono::milliseconds bound) { return client_.wait_for(bound); }

 private:
  test_support::TempDir scratch_;
  test_support::ScopedEnv appdata_, system32_, programdata_, users_;
  std::filesystem::path token_file_;
  test_support::Child client_;
};

TEST(ExitSignals, EachEndsTheClientThroughItsExitHandling) {
  ASSERT_TRUE(test::PrivateNetwork::ready());
  for (const int signum : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signum));
    test::FakeService service("{\"ok\":true}\n");
    ASSERT_TRUE(service.ok());
    SignedInClient client;
    ASSERT_GT(client.pid(), 0);
    ASSERT_TRUE(std::filesystem::exists(client.token_file()));
    ASSERT_TRUE(client.up(signum, service));
    ASSERT_EQ(::kill(client.pid(), signum), 0);
    const auto status = client.ended_within(std::chrono::seconds(5));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_FALSE(std::filesystem::exists(client.token_file()));
    EXPECT_TRUE(any_disconnect(service));
  }
}

TEST(ExitSignals, ASecondSignalDuringTheExitEndsTheClientAtOnce) {
  ASSERT_TRUE(test::PrivateNetwork::ready());
  // The service takes the Disconnect and never answers: the exit waits there.
  test::FakeService service("", test::FakeService::Mode::silent);
  ASSERT_TRUE(service.ok());
  SignedInClient client;
  ASSERT_GT(client.pid(), 0);
  ASSERT_TRUE(client.up(SIGTERM, service));
  ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
  ASSERT_TRUE(test_support::eventually([&] { return any_disconnect(service); }, std::chrono::seconds(20)));
  ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
  // Ended by the signal itself, not by the exit handling running to its end.
  const auto status = client.ended_within(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
}

}  // namespace
}  // namespace tarnwick::shell
