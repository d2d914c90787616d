#pragma once
// The commands that reach the service: make sure it runs, bring the tunnel up and down, report
// its state and counters. Each runs as a task; the local protocol and `sc` run as blocking jobs, the
// configuration's fetch from the API as a remote one. The request token, the tools and the logs are
// those of the client's places.
#include <asio/awaitable.hpp>

#include "client/api/api.hpp"
#include "client/commands/result.hpp"
#include "lib/webview/invocation.hpp"
#include "platform/paths/paths.hpp"

namespace tarnwick::commands {

asio::awaitable<CommandResult> service_ensure(webview::AppHandle app, const platform::Places& places);
// Its places are the app's managed ones, looked for before anything else.
asio::awaitable<CommandResult> vpn_connect(webview::AppHandle app, const api::ApiClient& api);
asio::awaitable<CommandResult> vpn_disconnect(webview::AppHandle app, const platform::Places& places);
asio::awaitable<CommandResult> vpn_status(webview::AppHandle app, const platform::Places& places);
asio::awaitable<CommandResult> vpn_stats(webview::AppHandle app, const platform::Places& places);

// Inline: starts the client again elevated with --install-service and returns at once.
CommandResult relaunch_elevated(const platform::Places& places);

}  // namespace tarnwick::commands
