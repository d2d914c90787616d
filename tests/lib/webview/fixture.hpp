#pragma once
// An application for framework tests: a small asset server of its own pages, the framework run
// on the test's thread, and the test's body run inside the event loop once setup is done.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "lib/webview/app.hpp"
#include "tests/support/scratch.hpp"

namespace tarnwick::test_gui {

struct Page {
  std::string content_type;
  std::string body;
  std::string policy;  // Content-Security-Policy, "" for none
};

// Pages by path ("/index.html"); anything else is a 404 in plain text.
webview::AssetServer serve_pages(std::map<std::string, Page> pages);

// The web context's data and the user's folders in a scratch folder, for as long as it lives.
class ScratchHome {
 public:
  ScratchHome();

 private:
  test_support::TempDir dir_;
  test_support::ScopedEnv home_, data_, cache_, config_, runtime_;
};

// Builds the application with `builder` and `context`, runs the loop, runs `body` in it after
// setup; returns the loop's exit code. The body ends the loop itself (App::exit); a fatal failure
// in it (an ASSERT) ends the loop with 1.
int run_in_loop(webview::Builder builder, webview::Context context, std::function<void(webview::App&)> body,
                webview::RunEventHandler on_run_event = {});

}  // namespace tarnwick::test_gui
