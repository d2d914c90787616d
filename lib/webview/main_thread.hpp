#pragma once
// The one way onto the event-loop thread: a job queued on GTK's main context, run there later
// (never inside the caller, so a handler that posts is never re-entered).
#include <functional>

namespace tarnwick::webview {

// Callable from any thread; `job` runs on the thread that runs the default main context.
void post_to_main(std::function<void()> job);

}  // namespace tarnwick::webview
