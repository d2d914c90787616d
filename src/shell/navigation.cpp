#include "src/shell/navigation.hpp"

#include "lib/webview/context.hpp"

namespace tarnwick::shell {

bool navigation_guard(const webview::NavigationTarget& target) {
  return target.scheme == webview::kAppScheme && target.host == webview::kAppHost && target.port == -1;
}

}  // namespace tarnwick::shell
