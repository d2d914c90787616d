/*
 * Builds the notification-area icon and answers its events. The "show" menu item and a second
 * launch both go through bring_forward, which shows, unminimizes and focuses the window labelled
 * "main"; a left click only shows and focuses it. Each path does nothing when that window is not
 * found.
 */
#include "client/shell/tray.hpp"

#include "client/shell/main_window.hpp"

namespace tarnwick::shell {
namespace {

// Shown, restored, focused: each step is made even when the one before failed, none reported.
void bring_forward(webview::App& app) {
  webview::Window* window = app.window(kMainWindowLabel);
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

}  // namespace

std::expected<void, std::string> create_tray(webview::App& app) {
  auto icon = app.default_icon();
  if (!icon) return std::unexpected(icon.error());
  webview::TrayOptions options;
  options.id = std::string(kTrayId);
  options.icon = std::move(*icon);
  options.tooltip = "Tarnwick";
  // The ids "show" and "quit" are the strings tray_menu_handler compares against; renaming one
  // here leaves its item doing nothing.
  options.menu = {{"show", "Ouvrir", true}, {"quit", "Quitter", true}};
  options.on_menu = tray_menu_handler;
  options.on_icon = tray_icon_handler;
  return app.create_tray(std::move(options));
}

void tray_menu_handler(webview::App& app, const webview::MenuEvent& event) {
  if (event.id == "show") {
    bring_forward(app);
  } else if (event.id == "quit") {
    app.exit(0);
  }
}

void tray_icon_handler(webview::App& app, const webview::TrayIconEvent& event) {
  // Only the release of a left click acts; other buttons, presses and other icon events are
  // ignored.
  if (event.kind != webview::TrayIconEvent::Kind::click || event.button != webview::MouseButton::left ||
      event.state != webview::ButtonState::up) {
    return;
  }
  webview::Window* window = app.window(kMainWindowLabel);
  if (!window) return;
  (void)window->show();
  (void)window->set_focus();
}

void single_instance_handler(webview::App& app, const std::vector<std::string>&, const std::string&) {
  bring_forward(app);
}

}  // namespace tarnwick::shell
