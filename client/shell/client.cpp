#include "client/shell/client.hpp"

#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "client/api/api.hpp"
#include "client/commands/dispatcher.hpp"
#include "client/commands/settings.hpp"
#include "client/shell/assets.hpp"
#include "client/shell/context.hpp"
#include "client/shell/context_thread.hpp"
#include "client/shell/exit_cleanup.hpp"
#include "client/shell/facilities.hpp"
#include "client/shell/main_window.hpp"
#include "client/shell/tray.hpp"
#include "lib/webview/app.hpp"
#include "lib/webview/single_instance.hpp"

namespace tarnwick::shell {

int run_client(int argc, char** argv, const platform::Places& places) {
  // First of all, as it catches the exit signals: a session token may be on disk from the last run,
  // and from here on a signal ends the client only through its exit handling.
  webview::Builder builder;
  const BuildSettings settings = build_settings();
  // Facilities in their order: the updater, start at log-on, then the single instance.
  builder.facility(updater_facility(settings, places));
  builder.facility(autostart_facility(places));
  builder.facility(webview::single_instance(single_instance_handler));
  builder.manage(places);
  builder.manage(commands::AppSettings::load(places));
  builder.manage(api::ApiClient(places));
  builder.on_window_event(window_event_handler);
  builder.setup(setup_app);
  builder.invoke_handler(commands::invoke_handler);

  auto context = build_context_on_thread(
      [&settings] { return build_context(settings, EmbeddedAssets::embedded()); }, std::cerr);
  if (!context) return context.error();

  auto app = std::move(builder).build(std::move(*context), std::vector<std::string>(argv, argv + argc));
  if (!app) {
    std::cerr << "erreur au lancement de Tarnwick: " << app.error() << std::endl;
    return 101;
  }
  if (auto ended = (*app)->finished()) return *ended;
  return (*app)->run(
      [&places](webview::App& running, webview::RunEvent& event) { exit_cleanup(places, running, event); });
}

}  // namespace tarnwick::shell
