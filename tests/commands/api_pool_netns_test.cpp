// However many API calls a silent server holds, the tunnel's status that the page polls every 2 s
// is still answered at once: the API's exchanges wait on threads of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "src/commands/dispatcher.hpp"
#include "src/commands/settings.hpp"
#include "tests/api/support.hpp"
#include "tests/commands/app_fixture.hpp"
#include "tests/ipc/fake_service.hpp"
#include "tests/ipc/network_environment.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_replies.hpp"
#include "tests/support/wait.hpp"

using namespace std::chrono_literals;
using tarnwick::commands::invoke_handler;
using tarnwick::test::resolved;

namespace {

const ::testing::Environment* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new tarnwick::test::PrivateNetwork);

const std::string kMe = R"({"ok":true,"data":{"user":{"id":1,"name":"n","email":"e","email_verified":true,)"
                        R"("subscription":"active","has_vpn_access":true,"has_config":false}}})";

class ApiPool : public ::testing::Test, public tarnwick::test::ApiTest {
 protected:
  ApiPool()
      : no_tools("tw-no-tools"),
        system32("TARNWICK_SYSTEM32", no_tools.path().string()),
        service(tarnwick::test_support::replies::kDown) {
    app.app.state().manage(tarnwick::api::ApiClientTestAccess::make(server.base(), pki.ca_pem));
    app.app.state().manage(tarnwick::commands::AppSettings{});
  }
  // How long one vpn_status took to be answered; 2 s, the page's poll period, when it was not.
  std::chrono::milliseconds status_time() {
    const auto start = std::chrono::steady_clock::now();
    const auto status = app.invoke(invoke_handler, "vpn_status");
    if (status.wait(2s) != resolved("false")) return 2s;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
  tarnwick::test_support::TempDir no_tools;  // no icacls: the request token is only written
  tarnwick::test_support::ScopedEnv system32;
  tarnwick::test::FakeService service;
  tarnwick::test::TestApp app;
};

TEST_F(ApiPool, StatusIsAnsweredWhileTwentyApiCallsWaitOnASilentServer) {
  ASSERT_TRUE(tarnwick::test::PrivateNetwork::ready());
  ASSERT_TRUE(service.ok());
  ASSERT_LT(status_time(), 2s) << "the first status writes the request token";

  server.answer(200, kMe);
  server.set_mode(tarnwick::test::Server::Mode::stall_head);
  std::vector<tarnwick::test::Call> calls;
  for (int i = 0; i < 20; ++i) calls.push_back(app.invoke(invoke_handler, "api_me"));
  // The server serves 8 at a time; the others wait for the first of them to end.
  ASSERT_TRUE(tarnwick::test_support::wait_until([&] { return server.requests().size() >= 8; }, 20s));

  std::vector<std::chrono::milliseconds> times;
  for (int i = 0; i < 5; ++i) times.push_back(status_time());
  std::ranges::sort(times);
  EXPECT_LT(times.back(), 2s) << "a status waited for the API's calls";
  EXPECT_LE(times[times.size() / 2], 50ms) << "the middle one of five";
  EXPECT_TRUE(std::ranges::none_of(calls, [](const auto& c) { return c.answered(); }))
      << "the API's calls were still waiting";

  server.release();
  for (const auto& call : calls) EXPECT_TRUE(call.wait(30s).value_or(tarnwick::test::rejected("none")).ok);
  EXPECT_EQ(server.requests().size(), 20u);
}

}  // namespace
