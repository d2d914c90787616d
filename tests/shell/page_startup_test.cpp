// The embedded page in the main window as setup builds it, with the real dispatcher behind the
// bridge, in a private network without the service: its start-up calls reach the dispatcher and
// their answers come back into the page.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "lib/webview/main_thread.hpp"
#include "src/api/api.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/commands/settings.hpp"
#include "src/shell/assets.hpp"
#include "src/shell/context.hpp"
#include "src/shell/main_window.hpp"
#include "src/shell/tray.hpp"
#include "tests/ipc/network_environment.hpp"
#include "tests/support/scratch.hpp"
#include "tests/webview/fixture.hpp"
#include "tests/webview/gui.hpp"

namespace tarnwick::shell {
namespace {

[[maybe_unused]] ::testing::Environment* const private_network =
    ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

// The embedded page's application with the real dispatcher, its folders in a scratch folder; runs
// `body` in the event loop before the main window exists. The body ends the loop.
void run_page_app(const std::string& identifier, std::function<void(webview::App&)> body) {
  ASSERT_TRUE(test::PrivateNetwork::ready());
  test_support::TempDir scratch("page-startup");
  test_support::ScopedEnv appdata("APPDATA", scratch.path().string());
  test_support::ScopedEnv system32("TARNWICK_SYSTEM32", (scratch.path() / "system32").string());
  test_support::ScopedEnv programdata("TARNWICK_PROGRAMDATA", (scratch.path() / "programdata").string());
  test_support::ScopedEnv users("TARNWICK_USERS", (scratch.path() / "users").string());
  auto context = build_context(EmbeddedAssets::embedded());
  ASSERT_TRUE(context) << context.error();
  context->identifier = identifier;

  webview::Builder builder;
  builder.manage(commands::AppSettings::load());
  builder.manage(api::ApiClient());
  builder.invoke_handler(commands::invoke_handler);
  builder.on_window_event(window_event_handler);
  test_gui::run_in_loop(std::move(builder), std::move(*context), std::move(body));
}

// The main window as setup builds it, once its page has loaded; none when it did not come.
webview::Window* open_main_window(webview::App& app) {
  if (!setup_app(app)) return nullptr;
  webview::Window* window = app.window("main");
  if (window == nullptr || !test_gui::wait_loaded(window->web_view(), "app://localhost/index.html"))
    return nullptr;
  return window;
}

TEST(PageStartUp, TheCallsOfThePageAreAnsweredByTheDispatcher) {
  run_page_app("org.tarnwick.pagestartuptest", [](webview::App& app) {
    // Before the window exists, the tray and second-launch handlers find nothing and do nothing.
    tray_menu_handler(app, {"show"});
    single_instance_handler(app, {"tarnwick"}, "/");
    ASSERT_EQ(app.window("main"), nullptr);

    webview::Window* window = open_main_window(app);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->title(), "Tarnwick");
    // app_info answered into the page, and the chain ended in the sign-in view: api_me failed
    // (no network), nothing saved, the form shown.
    const std::string probe =
        "return JSON.stringify([document.getElementById('appVersion').textContent,"
        " document.getElementById('serverName').textContent,"
        " document.getElementById('view-auth').hidden]);";
    std::optional<std::string> seen;
    EXPECT_TRUE(test_gui::spin_until(
        [&] {
          seen = test_gui::page_call(window->web_view(), probe);
          return seen == R"x(["Tarnwick v0.2.44","Canada (ca1)",false])x";
        },
        std::chrono::seconds(40)));
    EXPECT_EQ(seen, R"x(["Tarnwick v0.2.44","Canada (ca1)",false])x");
    // The settings commands run on the event loop and the close handling reads their value.
    EXPECT_EQ(test_gui::page_invoke(window->web_view(), "tray_set", "{ enabled: false }"),
              R"({"ok":true,"value":false})");
    EXPECT_FALSE(app.handle().try_state<commands::AppSettings>()->close_to_tray.load());
    app.exit(0);
  });
}

// The web engine draws form controls in its own theme unless the page leaves them to its style
// sheet; the page's colours must be what the real window shows, not only what the sheet computes.
TEST(PageStyle, TheLanguageSelectShowsThePagesColoursInTheRealWindow) {
  run_page_app("org.tarnwick.pagestyletest", [](webview::App& app) {
    webview::Window* window = open_main_window(app);
    ASSERT_NE(window, nullptr);
    WebKitWebView* view = window->web_view();
    // Once the start-up has ended in the sign-in view, the options view is shown as when signed in.
    ASSERT_TRUE(test_gui::spin_until(
        [&] {
          return test_gui::page_call(view,
                                     "return JSON.stringify(document.getElementById('app')"
                                     ".classList.contains('auth'));") == "true";
        },
        std::chrono::seconds(40)));
    const auto point = test_gui::page_call(
        view,
        "document.getElementById('app').classList.remove('auth');"
        " for (const v of document.querySelectorAll('main > section')) v.hidden = v.id !== 'view-options';"
        " await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
        " const r = document.getElementById('langSelect').getBoundingClientRect();"
        " return JSON.stringify([Math.round(r.left) + 4, Math.round(r.top + r.height / 2)]);");
    ASSERT_TRUE(point);
    const auto at = nlohmann::json::parse(*point);
    // Inside the border and the left padding, left of the text: the select's own background.
    std::optional<std::string> colour;
    EXPECT_TRUE(test_gui::spin_until(
        [&] {
          colour = test_gui::pixel_colour(view, at[0], at[1]);
          return colour == "#13464e";
        },
        std::chrono::seconds(10)))
        << colour.value_or("no picture");
    app.exit(0);
  });
}

}  // namespace
}  // namespace tarnwick::shell
