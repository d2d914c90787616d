// The framework's window side against a real WebKitGTK view under Xvfb: the page's origin on the
// custom scheme, the policy header, the bridge with its grant and origin checks, navigation,
// close handling and the exit request.
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <openssl/evp.h>
#include <webkit2/webkit2.h>

#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/webview/app.hpp"
#include "lib/webview/main_thread.hpp"
#include "lib/webview/native.hpp"
#include "tests/lib/webview/fixture.hpp"
#include "tests/lib/webview/gui.hpp"
#include "tests/support/proc_info.hpp"

namespace tarnwick::test_gui {
namespace {

using webview::App;
using webview::Builder;
using webview::Context;
using webview::Invocation;
using webview::Window;
using webview::WindowOptions;

// The CSP source of a script's text: 'sha256-' and its base64 digest.
std::string sha256_source(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  gchar* b64 = g_base64_encode(digest, size);
  std::string source = "'sha256-" + std::string(b64) + "'";
  g_free(b64);
  return source;
}

const std::string kHashedScript = "window.hashedRan = true;";

Context test_context() {
  Context context;
  context.product_name = "Essai";
  context.version = "1.2.3";
  context.identifier = "org.tarnwick.webviewtest";
  const std::string policy = "default-src 'self'; script-src 'self' " + sha256_source(kHashedScript);
  context.assets = serve_pages({
      {"/index.html",
       {"text/html",
        "<!doctype html><title>Main</title><script src=\"/app.js\"></script>"
        "<script>window.inlineRan = true;</script><script>" +
            kHashedScript + "</script>",
        policy}},
      {"/app.js", {"text/javascript", "window.externalRan = true;", ""}},
      {"/data.json", {"application/json", "{\"n\":1}", ""}},
      {"/second.html", {"text/html", "<!doctype html><title>Second</title>", policy}},
  });
  context.grant = [](std::string_view command, std::string_view label, bool local) {
    static const std::vector<std::string_view> granted = {"plugin:window|title", "plugin:app|version",
                                                          "plugin:app|bundle_type"};
    return local && label == "main" && std::find(granted.begin(), granted.end(), command) != granted.end();
  };
  return context;
}

// A dispatcher for the tests: `echo` answers its arguments, `fail` fails, `later` answers from a
// worker thread; every call is recorded with the thread it ran on.
struct Dispatcher {
  std::vector<std::string> names;
  std::vector<std::thread::id> threads;
  std::vector<std::jthread> workers;

  webview::InvokeHandler handler() {
    return [this](Invocation& call) {
      names.push_back(call.name);
      threads.push_back(std::this_thread::get_id());
      if (call.name == "echo") {
        std::move(call.reply).resolve(call.args.dump());
      } else if (call.name == "fail") {
        std::move(call.reply).reject("échec \"voulu\"");
      } else if (call.name == "later") {
        workers.emplace_back(
            [reply = std::move(call.reply)]() mutable { std::move(reply).resolve("\"du fil\""); });
      } else if (call.name == "later_fail") {
        workers.emplace_back(
            [reply = std::move(call.reply)]() mutable { std::move(reply).reject("refus du fil"); });
      } else {
        return false;
      }
      return true;
    };
  }
};

WindowOptions main_window(std::string label = "main") {
  WindowOptions options;
  options.label = std::move(label);
  options.title = "Fenêtre";
  options.inner_size = {640, 480};
  return options;
}

Window* open_window(App& app, WindowOptions options) {
  const std::string page = options.page;
  auto window = app.create_window(std::move(options));
  if (!window) {
    ADD_FAILURE() << window.error();
    return nullptr;
  }
  EXPECT_TRUE(wait_loaded((*window)->native().web_view, "app://localhost/" + page));
  return *window;
}

TEST(WebviewBridge, CallsResolveAndRejectThroughTheGrantAndTheDispatcher) {
  Dispatcher dispatcher;
  Builder builder;
  builder.invoke_handler(dispatcher.handler());
  const auto main_thread = std::this_thread::get_id();
  const int code = run_in_loop(std::move(builder), test_context(), [&](App& app) {
    Window* window = open_window(app, main_window());
    ASSERT_NE(window, nullptr);
    struct Case {
      std::string name;
      std::string args;
      std::string expected;
    };
    const std::vector<Case> cases = {
        {"echo", "{ a: [1, 'é'], b: null }", R"({"ok":true,"value":{"a":[1,"é"],"b":null}})"},
        {"echo", "undefined", R"({"ok":true,"value":{}})"},
        {"fail", "{}", R"({"ok":false,"error":"échec \"voulu\""})"},
        {"later", "{}", R"({"ok":true,"value":"du fil"})"},
        {"later_fail", "{}", R"({"ok":false,"error":"refus du fil"})"},
        {"nope", "{}", R"({"ok":false,"error":"Command nope not found"})"},
        {"plugin:window|title", "{}", R"({"ok":true,"value":"Fenêtre"})"},
        {"plugin:app|version", "{}", R"({"ok":true,"value":"1.2.3"})"},
        {"plugin:window|set_title", "{}",
         R"({"ok":false,"error":"Command plugin:window|set_title not allowed by ACL"})"},
        {"plugin:autostart|enable", "{}",
         R"({"ok":false,"error":"Command plugin:autostart|enable not allowed by ACL"})"},
        {"plugin:app|bundle_type", "{}",
         R"({"ok":false,"error":"Command plugin:app|bundle_type not found"})"},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(page_invoke(window->native().web_view, c.name, c.args), c.expected) << c.name;
    }
    // The page cannot swap the invoke operation for one of its own.
    EXPECT_EQ(page_call(window->native().web_view,
                        "try { window.__BRIDGE__.core.invoke = null; } catch (e) {} "
                        "return typeof window.__BRIDGE__.core.invoke;"),
              "function");

    // The grant sees which window calls: another label gets no framework command.
    Window* other = open_window(app, main_window("other"));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(page_invoke(other->native().web_view, "plugin:window|title"),
              R"({"ok":false,"error":"Command plugin:window|title not allowed by ACL"})");
    EXPECT_EQ(page_invoke(other->native().web_view, "echo", "{ x: 1 }"), R"({"ok":true,"value":{"x":1}})");
    app.exit(0);
  });
  EXPECT_EQ(code, 0);
  // Commands are dispatched on the event-loop thread; plugin names never reach the dispatcher.
  EXPECT_EQ(dispatcher.names,
            (std::vector<std::string>{"echo", "echo", "fail", "later", "later_fail", "nope", "echo"}));
  for (auto id : dispatcher.threads) EXPECT_EQ(id, main_thread);
}

TEST(WebviewBridge, PagesOfAnyOtherOriginAreRefusedEveryCommand) {
  Dispatcher dispatcher;
  Builder builder;
  builder.invoke_handler(dispatcher.handler());
  run_in_loop(std::move(builder), test_context(), [&](App& app) {
    Window* window = open_window(app, main_window());
    ASSERT_NE(window, nullptr);
    // The view navigated away from the local origin: the bridge is there, its calls are refused.
    for (const char* origin :
         {"https://elsewhere.test/", "http://localhost/", "app://localhost.evil.test/"}) {
      webkit_web_view_load_html(window->native().web_view, "<title>ailleurs</title>", origin);
      ASSERT_TRUE(wait_loaded(window->native().web_view, origin)) << origin;
      EXPECT_EQ(page_invoke(window->native().web_view, "echo"),
                R"({"ok":false,"error":"Command echo not allowed by ACL"})")
          << origin;
      EXPECT_EQ(page_invoke(window->native().web_view, "plugin:window|title"),
                R"({"ok":false,"error":"Command plugin:window|title not allowed by ACL"})")
          << origin;
    }
    app.exit(0);
  });
  EXPECT_TRUE(dispatcher.names.empty());
}

TEST(WebviewScheme, ThePageIsASecureOriginUnderItsPolicyHeader) {
  run_in_loop(Builder(), test_context(), [&](App& app) {
    Window* window = open_window(app, main_window());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(page_call(window->native().web_view,
                        "return JSON.stringify([location.origin, window.isSecureContext, document.title]);"),
              R"(["app://localhost",true,"Main"])");
    // Scripts from the origin and the one whose hash the policy names run; the other inline one does not.
    EXPECT_EQ(
        page_call(window->native().web_view,
                  "return JSON.stringify([!!window.externalRan, !!window.hashedRan, !!window.inlineRan]);"),
        "[true,true,false]");
    // Status, type and the origin header of an answer, as a fetch of the page sees them.
    EXPECT_EQ(page_call(window->native().web_view,
                        "const ok = await fetch('/data.json'); const missing = await fetch('/missing.js');"
                        "return JSON.stringify([ok.status, ok.headers.get('Content-Type'),"
                        " ok.headers.get('Access-Control-Allow-Origin'), await ok.text(), missing.status,"
                        " await missing.text()]);"),
              R"([200,"application/json","app://localhost","{\"n\":1}",404,"asset not found: /missing.js"])");
    app.exit(0);
  });
}

TEST(WebviewNavigation, TheHandlerJudgesEveryNavigationIncludingTheFirstLoad) {
  std::vector<std::string> seen;
  run_in_loop(Builder(), test_context(), [&](App& app) {
    WindowOptions options = main_window();
    options.on_navigation = [&seen](const webview::NavigationTarget& target) {
      seen.push_back(target.scheme + " " + target.host);
      return target.scheme == "app";
    };
    Window* window = open_window(app, std::move(options));
    ASSERT_NE(window, nullptr);
    page_call(window->native().web_view, "location.href = 'http://refused.test/x'; return '';");
    ASSERT_TRUE(spin_until([&] { return seen.size() >= 2; }));
    // The refused navigation left the page as it was.
    EXPECT_EQ(page_call(window->native().web_view, "return location.href;"), "app://localhost/index.html");
    page_call(window->native().web_view, "location.href = '/second.html'; return '';");
    EXPECT_TRUE(wait_loaded(window->native().web_view, "app://localhost/second.html"));
    app.exit(0);
  });
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "app localhost");
  EXPECT_EQ(seen[1], "http refused.test");
  EXPECT_EQ(seen[2], "app localhost");
}

TEST(WebviewWindow, AWindowThatStaysOnItsPageGoesBackToItAfterItsProcessEndsOrItLeavesTheOrigin) {
  run_in_loop(Builder(), test_context(), [&](App& app) {
    WindowOptions options = main_window();
    options.stays_on_page = true;
    Window* window = open_window(app, std::move(options));
    ASSERT_NE(window, nullptr);
    WebKitWebView* view = window->native().web_view;
    const struct {
      const char* way;
      std::function<void()> take;
    } ways[] = {
        // Nothing guards this window's navigations: these are what a guard might let through.
        {"another origin's page",
         [&] { webkit_web_view_load_html(view, "<title>x</title>", "https://elsewhere.test/"); }},
        {"a blank page", [&] { webkit_web_view_load_uri(view, "about:blank"); }},
        {"the web process killed", [&] { ASSERT_GT(kill_web_processes(), 0); }},
    };
    for (const auto& way : ways) {
      SCOPED_TRACE(way.way);
      ASSERT_EQ(page_call(view, "window.markedBefore = true; return '';"), "");
      way.take();
      // The page is made anew on its origin, and its bridge answers.
      EXPECT_TRUE(spin_until([&] {
        return page_call(view, "return JSON.stringify([location.href, window.markedBefore === true]);") ==
                   R"(["app://localhost/index.html",false])" &&
               page_invoke(view, "plugin:window|title") == R"({"ok":true,"value":"Fenêtre"})";
      }));
    }
    app.exit(0);
  });
}

// Replies that come after their page was reloaded, as a slow command's do: they are dropped
// without a trace in the new page (WebKit's own reply channel would settle the new page's calls
// with them), the new page's own calls are answered, and the late answers come after the engine
// has let its idle script context go (ten seconds without a script message), which a reply that
// held that context outlived. The exit request still comes.
TEST(WebviewBridge, RepliesThatOutliveTheirPageAreDroppedAndTheLoopLivesOn) {
  std::vector<webview::Reply> held;
  Builder builder;
  builder.invoke_handler([&held](Invocation& call) {
    if (call.name == "echo") {
      std::move(call.reply).resolve(call.args.dump());
    } else if (call.name == "hold") {
      held.push_back(std::move(call.reply));
    } else {
      return false;
    }
    return true;
  });
  bool exit_requested = false;
  const int code = run_in_loop(
      std::move(builder), test_context(),
      [&](App& app) {
        Window* window = open_window(app, main_window());
        ASSERT_NE(window, nullptr);
        WebKitWebView* view = window->native().web_view;
        const std::string hold_six =
            "window.settled = [];"
            "for (let i = 0; i < 6; ++i) window.__BRIDGE__.core.invoke('hold', { i: i })"
            " .then(v => window.settled.push(v), e => window.settled.push(e));"
            "return '';";
        ASSERT_EQ(page_call(view, hold_six), "");
        ASSERT_TRUE(spin_until([&] { return held.size() == 6; }));
        webkit_web_view_reload(view);
        ASSERT_TRUE(wait_loaded(view, "app://localhost/index.html"));
        // The new page has calls of its own waiting when the old ones are answered.
        ASSERT_EQ(page_call(view, hold_six), "");
        ASSERT_TRUE(spin_until([&] { return held.size() == 12; }));
        spin_until([] { return false; }, std::chrono::seconds(11));
        {
          std::jthread worker([&held] {
            for (int i = 0; i < 3; ++i) std::move(held[i]).reject("trop tard");
          });
        }
        for (int i = 3; i < 6; ++i) std::move(held[i]).resolve("\"trop tard\"");
        spin_until([] { return false; }, std::chrono::seconds(2));
        EXPECT_EQ(page_call(view, "return JSON.stringify(window.settled);"), "[]");
        for (int i = 6; i < 12; ++i) std::move(held[i]).resolve(std::to_string(i - 6));
        EXPECT_TRUE(spin_until([&] {
          return page_call(view, "return JSON.stringify(window.settled.sort());") == "[0,1,2,3,4,5]";
        }));
        EXPECT_EQ(page_invoke(view, "echo", "{ x: 1 }"), R"({"ok":true,"value":{"x":1}})");

        // A reply that comes after its window went is dropped as well.
        Window* other = open_window(app, main_window("other"));
        ASSERT_NE(other, nullptr);
        ASSERT_EQ(page_call(other->native().web_view, hold_six), "");
        ASSERT_TRUE(spin_until([&] { return held.size() == 18; }));
        other->request_close();
        ASSERT_TRUE(spin_until([&] { return app.window("other") == nullptr; }));
        for (int i = 12; i < 18; ++i) std::move(held[i]).resolve("null");
        spin_until([] { return false; }, std::chrono::milliseconds(500));
        EXPECT_EQ(page_invoke(view, "echo", "{ x: 2 }"), R"({"ok":true,"value":{"x":2}})");
        app.exit(0);
      },
      [&exit_requested](App&, webview::RunEvent& event) {
        if (event.kind() == webview::RunEvent::Kind::exit_requested) exit_requested = true;
      });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(exit_requested);
}

// A page whose web process ends each time it has loaded comes back after pauses that grow, five
// times; then the window shows its own text in its place and starts no web process again.
TEST(WebviewWindow, APageWhoseProcessKeepsEndingComesBackAFewTimesThenItsTextStaysInItsPlace) {
  const std::string text = "La page ne peut plus être affichée.";
  run_in_loop(Builder(), test_context(), [&](App& app) {
    WindowOptions options = main_window();
    options.stays_on_page = true;
    options.page_lost_text = text;
    Window* window = open_window(app, std::move(options));
    ASSERT_NE(window, nullptr);
    WebKitWebView* view = window->native().web_view;
    const auto shown = [window] { return gtk_stack_get_visible_child(GTK_STACK(window->native().content)); };
    for (int reload = 0; reload < 5; ++reload) {
      SCOPED_TRACE(reload);
      ASSERT_GT(kill_web_processes(), 0);
      const auto killed_at = std::chrono::steady_clock::now();
      ASSERT_TRUE(
          spin_until([&] { return page_call(view, "return 'up';") == "up"; }, std::chrono::seconds(60)));
      // The pause doubles from half a second; a loaded machine only makes it longer.
      EXPECT_GE(std::chrono::steady_clock::now() - killed_at, std::chrono::milliseconds(500 << reload));
      EXPECT_EQ(shown(), GTK_WIDGET(view));
    }
    ASSERT_GT(kill_web_processes(), 0);
    ASSERT_TRUE(spin_until([&] { return GTK_IS_LABEL(shown()); }));
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(shown())), text);
    // The window stays, without a page and without a web process.
    const auto web_process_runs = [] {
      for (const pid_t pid : test_support::descendants(::getpid())) {
        const char state = test_support::process_state(pid);
        if (test_support::program_name(pid) == "WebKitWebProces" && state != 'Z' && state != 0) return true;
      }
      return false;
    };
    EXPECT_FALSE(spin_until(web_process_runs, std::chrono::seconds(3)));
    EXPECT_TRUE(window->is_visible());
    app.exit(0);
  });
}

TEST(WebviewWindow, APreventedCloseKeepsTheWindowAndTheLastCloseRaisesTheExitRequest) {
  bool keep = true;
  std::vector<std::string> run_events;
  Builder builder;
  builder.on_window_event([&keep](Window& window, webview::WindowEvent& event) {
    if (event.kind() == webview::WindowEvent::Kind::close_requested && keep) {
      event.prevent_close();
      (void)window.hide();
    }
  });
  const int code = run_in_loop(
      std::move(builder), test_context(),
      [&](App& app) {
        WindowOptions options = main_window();
        options.visible = false;
        Window* window = open_window(app, std::move(options));
        ASSERT_NE(window, nullptr);
        EXPECT_FALSE(window->is_visible());  // created hidden, the page loaded all the same
        ASSERT_TRUE(window->show());
        EXPECT_TRUE(window->is_visible());
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(window->native().window), &width, &height);
        EXPECT_EQ(width, 640);
        EXPECT_EQ(height, 480);

        window->request_close();
        ASSERT_TRUE(spin_until([&] { return !window->is_visible(); }));
        EXPECT_EQ(app.window("main"), window);

        keep = false;
        ASSERT_TRUE(window->show());
        window->request_close();
        // The window goes; being the last, its end asks the application to exit.
      },
      [&run_events](App&, webview::RunEvent& event) {
        if (event.kind() == webview::RunEvent::Kind::exit_requested) {
          run_events.push_back(event.exit_code() ? "exit_requested " + std::to_string(*event.exit_code())
                                                 : "exit_requested");
        } else if (event.kind() == webview::RunEvent::Kind::exit) {
          run_events.push_back("exit");
        }
      });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(run_events, (std::vector<std::string>{"exit_requested", "exit"}));
}

// The sides of the images a window carries as its icon, in their order.
std::vector<int> icon_sides(Window& window) {
  std::vector<int> sides;
  GList* icons = gtk_window_get_icon_list(GTK_WINDOW(window.native().window));
  for (GList* at = icons; at != nullptr; at = at->next)
    sides.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(at->data)));
  g_list_free(icons);
  return sides;
}

webview::WindowIcon square(int side) {
  return {side, side, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side * 4, 0x80)};
}

TEST(WebviewWindow, TheWindowCarriesEverySizeOfTheIconElseTheDefaultOneAlone) {
  struct Case {
    std::vector<webview::WindowIcon> sizes;
    std::vector<int> expected;
  };
  webview::WindowIcon malformed = square(32);
  malformed.rgba.pop_back();
  const std::vector<Case> cases = {
      {{square(16), square(48), square(256)}, {16, 48, 256}},
      {{square(16), malformed, square(64)}, {16, 64}},  // a malformed size is left out
      {{}, {24}},                                       // none: the default icon
  };
  for (const Case& c : cases) {
    Context context = test_context();
    context.default_icon = square(24);
    context.window_icons = c.sizes;
    run_in_loop(Builder(), std::move(context), [&](App& app) {
      Window* window = open_window(app, main_window());
      ASSERT_NE(window, nullptr);
      EXPECT_EQ(icon_sides(*window), c.expected);
      app.exit(0);
    });
  }
}

TEST(WebviewApp, AnExitRequestCanBePreventedAndOtherwiseEndsTheLoopWithItsCode) {
  int requests = 0;
  const int code = run_in_loop(
      Builder(), test_context(),
      [&](App& app) { std::jthread from_worker([handle = app.handle()] { handle.exit(7); }); },
      [&requests](App& app, webview::RunEvent& event) {
        if (event.kind() != webview::RunEvent::Kind::exit_requested) return;
        ++requests;
        EXPECT_EQ(event.exit_code(), requests == 1 ? std::optional<int>(7) : std::optional<int>(3));
        if (requests == 1) {
          event.prevent_exit();
          app.exit(3);
        }
      });
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(code, 3);
}

TEST(WebviewApp, EachTerminationSignalRaisesTheExitRequestOnceThenEndsTheProcessItself) {
  for (const int signum : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signum));
    int requests = 0;
    bool default_action_during_exit = false;
    const int code = run_in_loop(
        Builder(), test_context(), [signum](App&) { ::raise(signum); },
        [&](App&, webview::RunEvent& event) {
          if (event.kind() != webview::RunEvent::Kind::exit_requested) return;
          ++requests;
          EXPECT_EQ(event.exit_code(), std::optional<int>(0));
          // A second signal while the exit is handled ends the process without waiting for it.
          struct sigaction now {};
          ::sigaction(signum, nullptr, &now);
          default_action_during_exit = now.sa_handler == SIG_DFL;
        });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(default_action_during_exit);
  }
}

// From the builder's making on, a signal is the exit request's, even while the program still
// starts: left for the loop, or already taken by someone who ran the main context meanwhile.
TEST(WebviewApp, ATerminationSignalBeforeTheLoopRunsRaisesTheExitRequestOnceItRuns) {
  for (const bool context_ran_before_the_loop : {false, true}) {
    SCOPED_TRACE(context_ran_before_the_loop ? "taken before the loop" : "left for the loop");
    Builder builder;
    bool set_up = false;
    builder.setup([&set_up](App&) -> std::expected<void, std::string> {
      set_up = true;
      return {};
    });
    if (context_ran_before_the_loop) {
      // GLib hands a signal to the main context from its worker thread, so the context may have
      // nothing to dispatch yet right after the raise: a watch of the test's own is marked ready
      // in the same pass as the builder's, and the context runs until it has been dispatched.
      bool seen = false;
      g_unix_signal_add(
          SIGTERM,
          [](void* flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
          },
          &seen);
      ::raise(SIGTERM);
      while (!seen) g_main_context_iteration(nullptr, TRUE);
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    } else {
      ::raise(SIGTERM);
    }
    auto app = std::move(builder).build(test_context(), {"webview_test"});
    ASSERT_TRUE(app) << app.error();
    int requests = 0;
    const int code = (*app)->run([&](App&, webview::RunEvent& event) {
      if (event.kind() != webview::RunEvent::Kind::exit_requested) return;
      ++requests;
      EXPECT_EQ(event.exit_code(), std::optional<int>(0));
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(requests, 1);
    // A signal already taken ends the program before its setup shows anything.
    if (context_ran_before_the_loop) {
      EXPECT_FALSE(set_up);
    }
  }
}

TEST(WebviewApp, AFailedSetupEndsTheProgramWithoutRunningTheExitHandling) {
  Builder builder;
  builder.setup(
      [](App&) -> std::expected<void, std::string> { return std::unexpected(std::string("plus d'icône")); });
  auto app = std::move(builder).build(test_context(), {"webview_test"});
  ASSERT_TRUE(app);
  bool exit_seen = false;
  testing::internal::CaptureStderr();
  const int code = (*app)->run([&exit_seen](App&, webview::RunEvent& event) {
    if (event.kind() == webview::RunEvent::Kind::exit_requested) exit_seen = true;
  });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_FALSE(exit_seen);
  EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: plus d'icône"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnwick::test_gui
