#include "src/shell/navigation.hpp"

#include "lib/webview/context.hpp"

namespace tarnwick::shell {

bool navigation_guard(const webview::NavigationTarget& target) {
  if (target.scheme == "http" && (target.host == "localhost" || target.host == webview::kAppHost))
    return true;
  return target.scheme == webview::kAppScheme;
}

}  // namespace tarnwick::shell
