// However many API calls a silent server holds, the tunnel's status that the page polls every 2 s
// is still answered at once: the API's exchanges wait on threads of their own. A status that
// queued behind them would wait for the API's time-out, so "at once" is held as "within a fifth of
// it", which a loaded machine keeps as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "client/commands/dispatcher.hpp"
#include "client/commands/settings.hpp"
#include "tests/client/api/support.hpp"
#include "tests/client/commands/app_fixture.hpp"
#include "tests/client/service_link/fake_service.hpp"
#include "tests/support/network_environment.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_replies.hpp"
#include "tests/support/wait.hpp"

using namespace std::chrono_literals;
using tarnwick::commands::invoke_handler;
using tarnwick::test::resolved;

namespace {

const ::testing::Environment* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new tarnwick::test::PrivateNetwork);

// The API client's time-out, the longest a silent server holds a call, and so a status queued
// behind one.
constexpr std::chrono::seconds kApiTimeout = 15s;
constexpr std::chrono::seconds kAtOnce = kApiTimeout / 5;

const std::string kMe = R"({"ok":true,"data":{"user":{"id":1,"name":"n","email":"e","email_verified":true,)"
                        R"("subscription":"active","has_vpn_access":true,"has_config":false}}})";

class ApiPool : public ::testing::Test, public tarnwick::test::ApiTest {
 protected:
  ApiPool() : no_tools("tw-no-tools"), service(tarnwick::test_support::replies::kDown) {
    auto places = profile.places();
    places.system32 = no_tools.path();
    app.app.state().manage(tarnwick::api::ApiClientTestAccess::make(
        places, server.base(), pki.ca_pem, std::chrono::milliseconds(kApiTimeout).count()));
    app.app.state().manage(tarnwick::commands::AppSettings{places});
    app.app.state().manage(places);
  }
  // How long one vpn_status took to be answered; kAtOnce when it was not answered by then.
  std::chrono::milliseconds status_time() {
    const auto start = std::chrono::steady_clock::now();
    const auto status = app.invoke(invoke_handler, "vpn_status");
    if (status.wait(kAtOnce) != resolved("false")) return kAtOnce;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
  tarnwick::test_support::TempDir no_tools;  // no icacls: the request token is only written
  tarnwick::test::FakeService service;
  tarnwick::test::TestApp app;
};

TEST_F(ApiPool, StatusIsAnsweredWhileTwentyApiCallsWaitOnASilentServer) {
  ASSERT_TRUE(tarnwick::test::PrivateNetwork::ready());
  ASSERT_TRUE(service.ok());
  ASSERT_LT(status_time(), kAtOnce) << "the first status writes the request token";

  server.answer(200, kMe);
  server.set_mode(tarnwick::test::Server::Mode::stall_head);
  std::vector<tarnwick::test::Call> calls;
  for (int i = 0; i < 20; ++i) calls.push_back(app.invoke(invoke_handler, "api_me"));
  // The server serves 8 at a time; the others wait for the first of them to end.
  ASSERT_TRUE(tarnwick::test_support::eventually([&] { return server.requests().size() >= 8; }, 60s));

  std::vector<std::chrono::milliseconds> times;
  for (int i = 0; i < 5; ++i) times.push_back(status_time());
  std::ranges::sort(times);
  EXPECT_LT(times.back(), kAtOnce) << "a status waited for the API's calls";
  EXPECT_TRUE(std::ranges::none_of(calls, [](const auto& c) { return c.answered(); }))
      << "the API's calls were still waiting";

  server.release();
  for (const auto& call : calls) EXPECT_TRUE(call.wait(30s).value_or(tarnwick::test::rejected("none")).ok);
  EXPECT_EQ(server.requests().size(), 20u);
}

}  // namespace
