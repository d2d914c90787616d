#include "tests/lib/webview/fixture.hpp"

#include <gtest/gtest.h>

#include "lib/webview/main_thread.hpp"

namespace tarnwick::test_gui {

webview::AssetServer serve_pages(std::map<std::string, Page> pages) {
  auto shared = std::make_shared<std::map<std::string, Page>>(std::move(pages));
  return [shared](std::string_view url) {
    std::string path(url.substr(url.find("://") == std::string_view::npos ? 0 : url.find("://") + 3));
    path = path.substr(path.find('/') == std::string::npos ? path.size() : path.find('/'));
    if (auto query = path.find('?'); query != std::string::npos) path.resize(query);
    if (path.empty() || path == "/") path = "/index.html";
    webview::AssetAnswer answer;
    answer.allow_origin = "app://localhost";
    auto it = shared->find(path);
    if (it == shared->end()) {
      answer.status = 404;
      answer.content_type = "text/plain";
      answer.body = "asset not found: " + path;
      return answer;
    }
    answer.content_type = it->second.content_type;
    answer.body = it->second.body;
    answer.content_security_policy = it->second.policy;
    return answer;
  };
}

ScratchHome::ScratchHome()
    : dir_("webview-test"),
      home_("HOME", dir_.path().string()),
      data_("XDG_DATA_HOME", (dir_.path() / "data").string()),
      cache_("XDG_CACHE_HOME", (dir_.path() / "cache").string()),
      config_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
      runtime_("XDG_RUNTIME_DIR", dir_.path().string()) {}

int run_in_loop(webview::Builder builder, webview::Context context, std::function<void(webview::App&)> body,
                webview::RunEventHandler on_run_event) {
  // An ASSERT in the body returns before the body ends the loop: the loop then ends at once, past
  // the test's own handler (which might keep it going), and the next test runs.
  bool body_failed = false;
  builder.setup([&body, &body_failed](webview::App& app) -> std::expected<void, std::string> {
    webview::post_to_main([&app, &body, &body_failed] {
      body(app);
      if (::testing::Test::HasFatalFailure()) {
        body_failed = true;
        app.exit(1);
      }
    });
    return {};
  });
  auto app = std::move(builder).build(std::move(context), {"webview_test"});
  if (!app) {
    ADD_FAILURE() << app.error();
    return -1;
  }
  return (*app)->run([&body_failed, &on_run_event](webview::App& running, webview::RunEvent& event) {
    if (!body_failed && on_run_event) on_run_event(running, event);
  });
}

}  // namespace tarnwick::test_gui

namespace {

// GLib reads the user's folders once per process, so one scratch home serves every test of the
// binary; it goes when the binary ends.
class ScratchHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { home_ = std::make_unique<tarnwick::test_gui::ScratchHome>(); }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<tarnwick::test_gui::ScratchHome> home_;
};

[[maybe_unused]] ::testing::Environment* const scratch_home =
    ::testing::AddGlobalTestEnvironment(new ScratchHomeEnvironment);

}  // namespace
