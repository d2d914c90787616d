#pragma once
// The notification-area icon with its menu "Ouvrir" / "Quitter", and the answer to a second
// launch: both bring the main window back.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lib/webview/app.hpp"

namespace tarnwick::shell {

inline constexpr std::string_view kTrayId = "main-tray";

// Creates the icon from the default window icon, tooltip "Tarnwick", with its two-item menu.
std::expected<void, std::string> create_tray(webview::App& app);

// `show` brings the main window forward; `quit` asks the application to exit with code 0.
void tray_menu_handler(webview::App& app, const webview::MenuEvent& event);

// A released left click shows and focuses the main window (a minimized one stays minimized).
void tray_icon_handler(webview::App& app, const webview::TrayIconEvent& event);

// A second launch brings the main window forward; its arguments and folder change nothing.
void single_instance_handler(webview::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace tarnwick::shell
