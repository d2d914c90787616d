#pragma once
// The page's commands for updates and start at log-on. The update commands run as tasks and do
// their HTTPS work as remote jobs; each obtains a fresh updater from the app's updater::Configuration.
// The start-at-log-on commands run inline on the app's autostart::Autostart.
#include <string>

#include <asio/awaitable.hpp>

#include "client/commands/result.hpp"
#include "lib/autostart/autostart.hpp"
#include "lib/updater/updater.hpp"
#include "lib/webview/invocation.hpp"

namespace tarnwick::commands {

// null when no newer version is offered, else {"version": "…", "notes": "…" or null}.
asio::awaitable<CommandResult> check_update(webview::AppHandle app,
                                            const updater::Configuration& configuration);

// Installs the offered update; a successful install ends the process and never answers.
// "aucune mise à jour disponible" when none is offered.
asio::awaitable<CommandResult> install_update(webview::AppHandle app,
                                              const updater::Configuration& configuration);

// Enables or disables the entry, then answers the state read afterwards ("true"/"false").
CommandResult autostart_set(const autostart::Autostart& facility, bool enabled);
CommandResult autostart_status(const autostart::Autostart& facility);

}  // namespace tarnwick::commands
