#pragma once
// The client's one window: built by the setup step, hidden instead of closed while the user keeps
// the client in the notification area.
#include <expected>
#include <string>
#include <string_view>

#include "lib/webview/app.hpp"

namespace tarnwick::shell {

inline constexpr std::string_view kMainWindowLabel = "main";

// Builds the main window (hidden, then shown unless start_minimized), then the notification-area
// icon and its menu. Fails with the first failure of either.
std::expected<void, std::string> setup_app(webview::App& app);

// A close request hides the window instead while close_to_tray is on; anything else passes.
void window_event_handler(webview::Window& window, webview::WindowEvent& event);

}  // namespace tarnwick::shell
