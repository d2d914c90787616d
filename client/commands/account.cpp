/*
 * Each command wraps one ApiClient call in a lambda and awaits it through run_api_operation on a
 * remote worker. Lambdas capture by reference: the by-value parameters live in the coroutine
 * frame, which outlasts the awaited job. The caller must keep api alive until the command
 * completes.
 */
#include "client/commands/account.hpp"

#include "client/commands/api_command.hpp"

namespace tarnwick::commands {

asio::awaitable<CommandResult> api_plans(webview::AppHandle app, const api::ApiClient& api) {
  co_return co_await run_api_operation(app, [&api] { return api.plans(); });
}

// api.config and api.config_generate both answer a WgConfig. vpn_connect tries the first and falls
// back to the second, while these two commands expose each call on its own.
asio::awaitable<CommandResult> api_config(webview::AppHandle app, const api::ApiClient& api) {
  co_return co_await run_api_operation(app, [&api] { return api.config(); });
}

asio::awaitable<CommandResult> api_config_generate(webview::AppHandle app, const api::ApiClient& api) {
  co_return co_await run_api_operation(app, [&api] { return api.config_generate(); });
}

asio::awaitable<CommandResult> api_checkout(webview::AppHandle app, const api::ApiClient& api,
                                            std::string plan) {
  co_return co_await run_api_operation(app, [&] { return api.checkout(plan); });
}

asio::awaitable<CommandResult> api_cancel_subscription(webview::AppHandle app, const api::ApiClient& api) {
  co_return co_await run_api_operation(app, [&api] { return api.cancel_subscription(); });
}

asio::awaitable<CommandResult> api_change_password(webview::AppHandle app, const api::ApiClient& api,
                                                   std::string current, std::string new_password) {
  co_return co_await run_api_operation(app, [&] { return api.change_password(current, new_password); });
}

asio::awaitable<CommandResult> api_delete_account(webview::AppHandle app, const api::ApiClient& api,
                                                  std::string password, std::string confirm) {
  co_return co_await run_api_operation(app, [&] { return api.delete_account(password, confirm); });
}

}  // namespace tarnwick::commands
