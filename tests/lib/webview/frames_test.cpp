// Only the page in a window's top frame reaches the commands: a frame inside it (about:blank,
// data:, even one of the local origin) finds a command channel in its window, and every call it
// posts there is refused, whatever the top page's address. Once on pages without a policy, where
// nothing but the framework keeps such frames out; once on the client's own page under its own
// policy, which lets an about:blank frame in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/shell/assets.hpp"
#include "client/shell/context.hpp"
#include "client/shell/page_policy.hpp"
#include "lib/webview/app.hpp"
#include "lib/webview/native.hpp"
#include "tests/lib/webview/fixture.hpp"
#include "tests/lib/webview/gui.hpp"

namespace tarnwick::test_gui {
namespace {

using webview::App;
using webview::Builder;
using webview::Context;
using webview::Invocation;
using webview::Window;

// Run inside a frame: posts each call straight to the frame's own command channel and hands the
// replies, as a JSON array of their texts, to the top page.
const std::string kFrameScript =
    "<script>(async function () {"
    " var replies = [];"
    " for (var name of ['echo', 'plugin:window|title']) {"
    "  try {"
    "   replies.push(await window.webkit.messageHandlers.__tarnwick_invoke.postMessage("
    "    JSON.stringify({ name: name, args: {} })));"
    "  } catch (e) { replies.push('no channel: ' + e); }"
    " }"
    " parent.postMessage(JSON.stringify(replies), '*');"
    "})();</script>";

Context frames_context() {
  Context context;
  context.product_name = "Essai";
  context.version = "1.2.3";
  context.identifier = "org.tarnwick.webviewframestest";
  context.assets = serve_pages({
      {"/index.html", {"text/html", "<!doctype html><title>Main</title><body></body>", ""}},
      {"/frame.html", {"text/html", "<!doctype html><title>Frame</title>" + kFrameScript, ""}},
  });
  context.grant = [](std::string_view command, std::string_view label, bool local) {
    return local && label == "main" && command == "plugin:window|title";
  };
  return context;
}

// Makes a frame of `source` in the top page and answers what the frame's script posted up.
std::optional<std::string> frame_replies(Window& window, const std::string& source) {
  return page_call(
      window.native().web_view,
      "const posted = new Promise(function (resolve) {"
      " window.addEventListener('message', function (e) { resolve(e.data); }, { once: true }); });"
      "const frame = document.createElement('iframe');"
      "frame.src = " +
          source +
          ";"
          "document.body.appendChild(frame);"
          "return await posted;");
}

// An about:blank frame shares the top page's origin, so the top page can post to the frame's own
// channel itself (no script runs in the frame, which a policy could stop); the replies as above.
std::optional<std::string> blank_frame_replies(Window& window) {
  return page_call(window.native().web_view,
                   "const frame = document.createElement('iframe');"
                   "document.body.appendChild(frame);"
                   "const channel = frame.contentWindow.webkit.messageHandlers.__tarnwick_invoke;"
                   "const replies = [];"
                   "for (const name of ['echo', 'plugin:window|title'])"
                   " replies.push(await channel.postMessage(JSON.stringify({ name: name, args: {} })));"
                   "return JSON.stringify(replies);");
}

// The reply texts of the two calls when both are refused.
const std::string kRefused =
    R"(["{\"error\":\"Command echo not allowed by ACL\",\"ok\":false}",)"
    R"("{\"error\":\"Command plugin:window|title not allowed by ACL\",\"ok\":false}"])";

// Answers `echo` with its arguments and records it; every other command is unknown.
struct EchoDispatcher {
  std::vector<std::string> echoed;
  webview::InvokeHandler handler() {
    return [this](Invocation& call) {
      if (call.name != "echo") return false;
      echoed.push_back(call.args.dump());
      std::move(call.reply).resolve(call.args.dump());
      return true;
    };
  }
};

Window* open_main_window(App& app) {
  webview::WindowOptions options;
  options.label = "main";
  options.title = "Fenêtre";
  auto made = app.create_window(std::move(options));
  if (!made) {
    ADD_FAILURE() << made.error();
    return nullptr;
  }
  EXPECT_TRUE(wait_loaded((*made)->native().web_view, "app://localhost/index.html"));
  return *made;
}

// The top page goes on being answered, also after its frames came.
void expect_top_page_answered(Window& window) {
  EXPECT_EQ(page_invoke(window.native().web_view, "echo", "{ x: 1 }"), R"({"ok":true,"value":{"x":1}})");
  EXPECT_EQ(page_invoke(window.native().web_view, "plugin:window|title"), R"({"ok":true,"value":"Fenêtre"})");
}

TEST(WebviewFrames, EveryCallFromAFrameIsRefusedWhileTheTopPageIsAnswered) {
  EchoDispatcher dispatcher;
  Builder builder;
  builder.invoke_handler(dispatcher.handler());
  run_in_loop(std::move(builder), frames_context(), [&](App& app) {
    Window* window = open_main_window(app);
    ASSERT_NE(window, nullptr);
    const std::string data_frame =
        "'data:text/html,' + encodeURIComponent(" + nlohmann::json(kFrameScript).dump() + ")";
    for (const std::string& source : {data_frame, std::string("'/frame.html'")}) {
      EXPECT_EQ(frame_replies(*window, source), kRefused) << source;
    }
    EXPECT_EQ(blank_frame_replies(*window), kRefused);
    expect_top_page_answered(*window);
    app.exit(0);
  });
  EXPECT_EQ(dispatcher.echoed, std::vector<std::string>{R"({"x":1})"});
}

TEST(WebviewFrames, TheClientsOwnPageUnderItsPolicyGetsNoAnswerForAFrame) {
  auto context = shell::build_context(shell::build_settings(), shell::EmbeddedAssets::embedded());
  ASSERT_TRUE(context) << context.error();
  context->identifier = "org.tarnwick.webviewframespolicytest";
  EchoDispatcher dispatcher;
  Builder builder;
  builder.invoke_handler(dispatcher.handler());
  run_in_loop(std::move(builder), std::move(*context), [&](App& app) {
    Window* window = open_main_window(app);
    ASSERT_NE(window, nullptr);
    // The page comes with the client's own policy.
    const auto hashes = shell::EmbeddedAssets::embedded().hashes("/index.html");
    ASSERT_FALSE(hashes.empty());
    EXPECT_EQ(page_call(window->native().web_view,
                        "const answer = await fetch('/index.html');"
                        "return answer.headers.get('Content-Security-Policy');"),
              shell::page_policy(shell::kContentSecurityPolicy, hashes));
    EXPECT_EQ(blank_frame_replies(*window), kRefused);
    expect_top_page_answered(*window);
    app.exit(0);
  });
  EXPECT_EQ(dispatcher.echoed, std::vector<std::string>{R"({"x":1})"});
}

}  // namespace
}  // namespace tarnwick::test_gui
