#pragma once
// Addresses as the framework judges them: split into scheme and host, and whether one lies on
// the page's local origin.
#include <optional>
#include <string_view>

#include "lib/webview/events.hpp"

namespace tarnwick::webview {

// Scheme and host of an absolute address (both lower case); none when it is not one.
std::optional<NavigationTarget> parse_target(std::string_view url);

// Whether an address is on the page's local origin (kAppScheme://kAppHost, no port, any path).
bool is_local_origin(const NavigationTarget& target);
bool is_local_origin(std::string_view url);

}  // namespace tarnwick::webview
