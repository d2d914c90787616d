#pragma once
// Keeps the main window's web view on the client's own page.
#include "lib/webview/events.hpp"

namespace tarnwick::shell {

// True for http on "localhost" or on the page's local origin host (any port, path, query), and for
// the framework's custom scheme on any host; false for everything else, which is then cancelled
// without a word.
bool navigation_guard(const webview::NavigationTarget& target);

}  // namespace tarnwick::shell
