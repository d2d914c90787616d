// The exit handling in a running application, in a private network: the service stand-in on the
// request port and a real local HTTPS server in place of the API, which sees the sign-out with the
// session token before the token is deleted.
#include "src/shell/exit_cleanup.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "src/api/token_store.hpp"
#include "tests/api/support.hpp"
#include "tests/ipc/fake_service.hpp"
#include "tests/ipc/network_environment.hpp"
#include "tests/support/scratch.hpp"
#include "tests/webview/fixture.hpp"

namespace tarnwick::shell {
namespace {

[[maybe_unused]] ::testing::Environment* const private_network =
    ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

TEST(ExitCleanup, DisconnectsSignsOutAtTheApiWithTheTokenThenDeletesIt) {
  ASSERT_TRUE(test::PrivateNetwork::ready());
  test_support::TempDir scratch("tw-exit-cleanup");
  test_support::ScopedEnv appdata("APPDATA", (scratch.path() / "appdata").string());
  test::FakeService service("{\"ok\":true}\n");
  ASSERT_TRUE(service.ok());
  const test::Pki pki(scratch.path());
  test::Server api_server(pki);
  api_server.answer(200, R"({"ok":true,"data":{}})");
  ASSERT_TRUE(api::save_auth_token("jeton-de-session"));
  const auto token_file = api::auth_token_path();
  ASSERT_TRUE(token_file);

  webview::Context context;
  context.product_name = "Essai";
  context.identifier = "org.tarnwick.exitcleanuptest";
  context.assets = test_gui::serve_pages({});
  webview::Builder builder;
  builder.manage(api::ApiClientTestAccess::make(api_server.base(), pki.ca_pem));
  const int code = test_gui::run_in_loop(
      std::move(builder), std::move(context), [](webview::App& app) { app.exit(0); }, exit_cleanup);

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

}  // namespace
}  // namespace tarnwick::shell
