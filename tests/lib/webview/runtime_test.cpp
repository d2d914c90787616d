// The application's runtime when its last user is one of its own tasks.
#include "lib/webview/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include "lib/webview/invocation.hpp"
#include "tests/support/wait.hpp"

namespace tarnwick::webview {
namespace {

// Says when the application's state goes, which is after its runtime.
struct GoneMarker {
  explicit GoneMarker(std::shared_ptr<std::atomic<bool>> flag) : gone(std::move(flag)) {}
  GoneMarker(GoneMarker&& other) noexcept = default;  // the moved-from copy says nothing
  ~GoneMarker() {
    if (gone) *gone = true;
  }
  std::shared_ptr<std::atomic<bool>> gone;
};

asio::awaitable<void> hold_until(AppHandle /*held*/, std::shared_future<void> go) {
  go.wait();  // blocks a worker, which is what the test wants: the task outlives its caller
  co_return;
}

TEST(Runtime, LastHandleDroppedByATaskOnItsOwnWorkerLetsEverythingGo) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> release;
  {
    AppHandle app;
    ASSERT_TRUE(app.state().manage(GoneMarker{gone}));
    app.runtime().spawn(hold_until(app, release.get_future().share()));
  }
  // Only the task holds the application now; its end drops the last handle on a worker.
  release.set_value();
  EXPECT_TRUE(test_support::eventually([&] { return gone->load(); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tarnwick::webview
