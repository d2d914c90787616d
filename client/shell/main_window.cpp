#include "client/shell/main_window.hpp"

#include "client/commands/settings.hpp"
#include "client/shell/navigation.hpp"
#include "client/shell/tray.hpp"

namespace tarnwick::shell {

std::expected<void, std::string> setup_app(webview::App& app) {
  const auto* settings = app.handle().try_state<commands::AppSettings>();
  if (!settings) return std::unexpected(std::string("les réglages ne sont pas chargés"));

  webview::WindowOptions options;
  options.label = std::string(kMainWindowLabel);
  options.page = "index.html";
  options.title = "Tarnwick";
  options.inner_size = {960.0, 640.0};
  options.min_inner_size = webview::LogicalSize{820.0, 560.0};
  options.resizable = true;
  options.visible = false;
  options.centered = true;
  options.on_navigation = navigation_guard;
  // The page's timers ask the service to keep the tunnel; another page in its place would let
  // the tunnel lapse.
  options.stays_on_page = true;
  options.page_lost_text =
      "La fenêtre de Tarnwick ne parvient plus à afficher sa page. Quittez Tarnwick depuis son icône, "
      "menu Quitter, puis relancez-le.";
  auto window = app.create_window(std::move(options));
  if (!window) return std::unexpected(window.error());

  if (!settings->start_minimized.load(std::memory_order_relaxed)) (void)(*window)->show();

  return create_tray(app);
}

void window_event_handler(webview::Window& window, webview::WindowEvent& event) {
  if (event.kind() != webview::WindowEvent::Kind::close_requested) return;
  const auto* settings = window.app().handle().try_state<commands::AppSettings>();
  // Without settings the default holds: keep the client in the notification area.
  const bool to_tray = settings ? settings->close_to_tray.load(std::memory_order_relaxed) : true;
  if (!to_tray) return;
  event.prevent_close();
  (void)window.hide();
}

}  // namespace tarnwick::shell
