/*
 * Hands the navigation decision wholly to the framework's local-origin test.
 */
#include "client/shell/navigation.hpp"

#include "lib/webview/url.hpp"

namespace tarnwick::shell {

bool navigation_guard(const webview::NavigationTarget& target) { return webview::is_local_origin(target); }

}  // namespace tarnwick::shell
