#pragma once
// Keeps the main window's web view on the client's own page.
#include "lib/webview/events.hpp"

namespace tarnwick::shell {

// True only on the page's own origin: the framework's custom scheme on the page's host, no port,
// any path, query or fragment. Anything else, a loopback web server included (which any local
// program can run), is cancelled without a word.
bool navigation_guard(const webview::NavigationTarget& target);

}  // namespace tarnwick::shell
