// The embedded page in the main window as setup builds it, with the real dispatcher behind the
// bridge, in a private network without the service: its start-up calls reach the dispatcher and
// their answers come back into the page, and the window keeps the view on the client's own page.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/api/api.hpp"
#include "client/api/token_store.hpp"
#include "client/commands/dispatcher.hpp"
#include "client/commands/settings.hpp"
#include "client/shell/assets.hpp"
#include "client/shell/context.hpp"
#include "client/shell/main_window.hpp"
#include "client/shell/tray.hpp"
#include "lib/webview/main_thread.hpp"
#include "lib/webview/native.hpp"
#include "tests/client/api/support.hpp"
#include "tests/client/service_link/fake_service.hpp"
#include "tests/lib/webview/fixture.hpp"
#include "tests/lib/webview/gui.hpp"
#include "tests/lib/webview/pointer_drag.hpp"
#include "tests/support/http_serve.hpp"
#include "tests/support/network_environment.hpp"
#include "tests/support/scratch.hpp"

namespace tarnwick::shell {
namespace {

[[maybe_unused]] ::testing::Environment* const private_network =
    ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

// The API client of the application, made in its places; the built-in one when none is given.
using ApiClientMaker = std::function<api::ApiClient(const platform::Places&)>;

// The embedded page's application with the real dispatcher, its places in a scratch folder; runs
// `body` in the event loop before the main window exists. The body ends the loop. `prepare` runs
// once the folders are in place, before the application is built.
void run_page_app(const std::string& identifier, std::function<void(webview::App&)> body,
                  const ApiClientMaker& make_api_client = {},
                  const std::function<void(const platform::Places&)>& prepare = {}) {
  ASSERT_TRUE(test::PrivateNetwork::ready());
  test_support::TempDir scratch("page-startup");
  auto places = platform::places_from_environment();
  places.appdata = scratch.path();
  places.data_home = scratch.path() / "data";
  places.config_home = scratch.path() / "config";
  places.cache_home = scratch.path() / "cache";
  places.system32 = scratch.path() / "system32";
  places.program_data = scratch.path() / "programdata";
  places.users = scratch.path() / "users";
  if (prepare) prepare(places);
  auto context = build_context(build_settings(), EmbeddedAssets::embedded());
  ASSERT_TRUE(context) << context.error();
  context->identifier = identifier;

  webview::Builder builder;
  builder.manage(places);
  builder.manage(commands::AppSettings::load(places));
  builder.manage(make_api_client ? make_api_client(places) : api::ApiClient(places));
  builder.invoke_handler(commands::invoke_handler);
  builder.on_window_event(window_event_handler);
  test_gui::run_in_loop(std::move(builder), std::move(*context), std::move(body));
}

// The main window as setup builds it, once its page has loaded; none when it did not come.
webview::Window* open_main_window(webview::App& app) {
  if (!setup_app(app)) return nullptr;
  webview::Window* window = app.window("main");
  if (window == nullptr || !test_gui::wait_loaded(window->native().web_view, "app://localhost/index.html"))
    return nullptr;
  return window;
}

// Records the address of every navigation the view's policy is asked about, and, through a
// handler that runs only when the window's own handler let the navigation pass, those allowed.
// Made after the window, so its handler comes second.
class NavigationRecorder {
 public:
  explicit NavigationRecorder(WebKitWebView* view) : view_(view) {
    hook_ = g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, on_asked,
                                       this, nullptr);
    // After the window's handler, which ends the emission when it refuses; before the view's own.
    handler_ = g_signal_connect(view, "decide-policy", G_CALLBACK(on_allowed), this);
  }
  ~NavigationRecorder() {
    g_signal_remove_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), hook_);
    g_signal_handler_disconnect(view_, handler_);
  }
  NavigationRecorder(const NavigationRecorder&) = delete;
  NavigationRecorder& operator=(const NavigationRecorder&) = delete;

  bool asked(const std::string& uri) const { return contains(asked_, uri); }
  bool allowed(const std::string& uri) const { return contains(allowed_, uri); }

 private:
  static bool contains(const std::vector<std::string>& list, const std::string& uri) {
    return std::find(list.begin(), list.end(), uri) != list.end();
  }
  static std::string navigation_uri(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return {};
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri ? uri : "";
  }
  static gboolean on_asked(GSignalInvocationHint*, guint, const GValue* params, gpointer self) {
    auto* recorder = static_cast<NavigationRecorder*>(self);
    if (g_value_get_object(&params[0]) != recorder->view_) return TRUE;
    const auto uri = navigation_uri(WEBKIT_POLICY_DECISION(g_value_get_object(&params[1])),
                                    static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&params[2])));
    if (!uri.empty()) recorder->asked_.push_back(uri);
    return TRUE;  // stays for the next emissions
  }
  static gboolean on_allowed(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                             gpointer self) {
    const auto uri = navigation_uri(decision, type);
    if (!uri.empty()) static_cast<NavigationRecorder*>(self)->allowed_.push_back(uri);
    return FALSE;
  }

  WebKitWebView* view_;
  gulong hook_ = 0;
  gulong handler_ = 0;
  std::vector<std::string> asked_;
  std::vector<std::string> allowed_;
};

TEST(MainWindow, RefusesEveryNavigationAwayFromTheClientsOwnPage) {
  run_page_app("org.tarnwick.navigationtest", [](webview::App& app) {
    webview::Window* window = open_main_window(app);
    ASSERT_NE(window, nullptr);
    NavigationRecorder recorder(window->native().web_view);
    const struct {
      std::string uri;
      bool allowed;
    } cases[] = {
        {"https://elsewhere.test/", false},
        {"http://127.0.0.1:1430/", false},
        {"http://localhost:1430/", false},
        {"app://localhost/index.html?encore", true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.uri);
      test_gui::page_call(window->native().web_view, "location.href = '" + c.uri + "'; return '';");
      // The policy is asked and answered in one emission: once asked, the answer is in.
      ASSERT_TRUE(test_gui::spin_until([&] { return recorder.asked(c.uri); }));
      EXPECT_EQ(recorder.allowed(c.uri), c.allowed);
    }
    app.exit(0);
  });
}

// A web server on the loopback, which any local program could run; it counts what reaches it.
class LoopbackSite {
 public:
  LoopbackSite() {
    server_.Get("/", [this](const httplib::Request&, httplib::Response& answer) {
      ++requests_;
      answer.set_content("<!doctype html><title>Ailleurs</title>", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = test_support::serve_in_background(server_);
  }
  ~LoopbackSite() { test_support::stop_serving(server_, thread_); }
  LoopbackSite(const LoopbackSite&) = delete;
  LoopbackSite& operator=(const LoopbackSite&) = delete;

  std::string url() const { return "http://localhost:" + std::to_string(port_) + "/"; }
  int requests() const { return requests_; }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

void record_commit(WebKitWebView* view, WebKitLoadEvent event, gpointer list) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  static_cast<std::vector<std::string>*>(list)->push_back(uri ? uri : "");
}

// Marks the page as the one before each try, and counts what of a drag reaches it.
const std::string kMarkPage =
    "window.markedBefore = true; window.dragEvents = 0;"
    " for (const kind of ['dragenter', 'dragover', 'drop'])"
    "  document.addEventListener(kind, () => { window.dragEvents++; }, true);"
    " return '';";

TEST(MainWindow, KeepsTheClientsPageWhateverTriesToReplaceIt) {
  LoopbackSite site;
  run_page_app("org.tarnwick.keepspagetest", [&site](webview::App& app) {
    webview::Window* window = open_main_window(app);
    ASSERT_NE(window, nullptr);
    WebKitWebView* view = window->native().web_view;
    NavigationRecorder navigations(view);
    std::vector<std::string> committed;
    const gulong commits = g_signal_connect(view, "load-changed", G_CALLBACK(record_commit), &committed);

    const struct {
      const char* way;
      std::function<void()> take;
      bool page_made_anew;
    } ways[] = {
        {"a link dragged onto the window with the pointer",
         [&] {
           const auto drag = test_gui::drag_link_onto(GTK_WIDGET(view), site.url());
           EXPECT_TRUE(drag.began && drag.ended);
           // Nothing of the drag reached the page, so it could neither go there nor read a file.
           EXPECT_EQ(test_gui::page_call(view, "return String(window.dragEvents);"), "0");
         },
         false},
        {"a script navigation to the loopback server",
         [&] {
           test_gui::page_call(view, "location.href = '" + site.url() + "'; return '';");
           ASSERT_TRUE(test_gui::spin_until([&] { return navigations.asked(site.url()); }));
           EXPECT_FALSE(navigations.allowed(site.url()));
         },
         false},
        {"the web process killed", [&] { ASSERT_GT(test_gui::kill_web_processes(), 0); }, true},
    };
    for (const auto& way : ways) {
      SCOPED_TRACE(way.way);
      ASSERT_EQ(test_gui::page_call(view, kMarkPage), "");
      way.take();
      // Within 10 s the client's own page is there, its start-up has run, and a command answers.
      const std::string probe =
          "return JSON.stringify([location.href, window.markedBefore === true,"
          " document.getElementById('appVersion').textContent]);";
      const std::string expected = std::string(R"(["app://localhost/index.html",)") +
                                   (way.page_made_anew ? "false" : "true") + R"(,"Tarnwick v0.2.44"])";
      std::optional<std::string> seen;
      std::optional<std::string> answer;
      EXPECT_TRUE(test_gui::spin_until(
          [&] {
            seen = test_gui::page_call(view, probe);
            if (seen != expected) return false;
            answer = test_gui::page_invoke(view, "autovpn_status");
            return answer == R"({"ok":true,"value":false})";
          },
          std::chrono::seconds(10)))
          << "page: " << seen.value_or("(no answer)") << ", command: " << answer.value_or("(no answer)");
    }
    g_signal_handler_disconnect(view, commits);
    for (const auto& uri : committed) EXPECT_TRUE(uri.starts_with("app://localhost/")) << uri;
    app.exit(0);
  });
  EXPECT_EQ(site.requests(), 0);
}

int status_requests(const test::FakeService& service) {
  const auto lines = service.lines();
  return static_cast<int>(std::ranges::count_if(lines, [](const std::string& line) {
    return line.find(R"("request":"Status")") != std::string::npos;
  }));
}

// What keeps a tunnel up is the page's statistics poll, whose requests the service counts: after
// the web process is killed, the page made anew signs in, finds the tunnel and polls again.
TEST(MainWindow, TheTunnelsPollGoesOnAfterTheWebProcessIsKilled) {
  test::FakeService service(R"({"ok":true,"error":null,"connected":true,"rx":2048,"tx":10})"
                            "\n");
  ASSERT_TRUE(service.ok());
  test_support::TempDir scratch("tw-poll-api");
  const test::Pki pki(scratch.path());
  test::Server api_server(pki);
  api_server.answer(200, R"({"ok":true,"data":{"user":{"id":7,"name":"Zoé","email":"z@example.org",)"
                         R"("email_verified":true,"subscription":"active","has_vpn_access":true,)"
                         R"("has_config":true,"wg_ip":"10.8.0.2"}}})");
  const auto prepare = [](const platform::Places& places) {
    ASSERT_TRUE(api::save_auth_token(places, "jeton-de-session"));
  };
  run_page_app(
      "org.tarnwick.polltest",
      [&service](webview::App& app) {
        webview::Window* window = open_main_window(app);
        ASSERT_NE(window, nullptr);
        WebKitWebView* view = window->native().web_view;
        const std::string probe =
            "return JSON.stringify([window.markedBefore === true,"
            " document.getElementById('connectBtn').classList.contains('on'),"
            " document.getElementById('rxStat').textContent]);";
        for (const bool killed : {false, true}) {
          SCOPED_TRACE(killed ? "after the kill" : "before");
          // A page not marked yet: the first, or the one made after the kill.
          std::optional<std::string> seen;
          ASSERT_TRUE(test_gui::spin_until(
              [&] {
                seen = test_gui::page_call(view, probe);
                return seen == R"([false,true,"2.0 KB"])";
              },
              std::chrono::seconds(30)))
              << seen.value_or("(no answer)");
          const int polled = status_requests(service);
          // Two more rounds of the poll, every 2 s.
          EXPECT_TRUE(test_gui::spin_until([&] { return status_requests(service) >= polled + 2; },
                                           std::chrono::seconds(30)));
          if (!killed) {
            ASSERT_EQ(test_gui::page_call(view, "window.markedBefore = true; return '';"), "");
            ASSERT_GT(test_gui::kill_web_processes(), 0);
          }
        }
        app.exit(0);
      },
      [&](const platform::Places& places) {
        return api::ApiClientTestAccess::make(places, api_server.base(), pki.ca_pem);
      },
      prepare);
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
          seen = test_gui::page_call(window->native().web_view, probe);
          return seen == R"x(["Tarnwick v0.2.44","Canada (ca1)",false])x";
        },
        std::chrono::seconds(40)));
    EXPECT_EQ(seen, R"x(["Tarnwick v0.2.44","Canada (ca1)",false])x");
    // The settings commands run on the event loop and the close handling reads their value.
    EXPECT_EQ(test_gui::page_invoke(window->native().web_view, "tray_set", "{ enabled: false }"),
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
    WebKitWebView* view = window->native().web_view;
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
