#pragma once
// The framework commands the page may call: the framework's core default set, granted to the
// window "main" for pages of the client's own local origin, and nothing else.
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/shell/glob.hpp"

namespace tarnwick::shell {

// One way a command may be called: from a page of the local origin, in a window whose label
// matches one of the patterns.
struct GrantRecord {
  std::vector<Glob> windows;
};

using CommandTable = std::map<std::string, std::vector<GrantRecord>, std::less<>>;

struct Grant {
  CommandTable granted;
  CommandTable denied;

  // Whether a call of `command` from the window `window_label`, made from the local origin
  // (`local`) or not, may run. A name without "plugin:" is one of the client's own commands: it
  // runs from the local origin in any window and never from elsewhere. A framework command runs
  // when no denial matches the call and one of its grant records does.
  bool admits(std::string_view command, std::string_view window_label, bool local) const;
};

// The grant of this program: every command of the core default set for the window "main", local
// origin only; no denials. Fails only when a window pattern does not compile.
std::expected<Grant, std::string> page_grant();

}  // namespace tarnwick::shell
