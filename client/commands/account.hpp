#pragma once
// The account and subscription commands: each hands its arguments unchanged to one API
// operation, run as a blocking job, and answers its result in the page form or its error text.
#include <string>

#include <asio/awaitable.hpp>

#include "client/api/api.hpp"
#include "client/commands/result.hpp"
#include "lib/webview/invocation.hpp"

namespace tarnwick::commands {

asio::awaitable<CommandResult> api_plans(webview::AppHandle app, const api::ApiClient& api);   // PlansData
asio::awaitable<CommandResult> api_config(webview::AppHandle app, const api::ApiClient& api);  // WgConfig
asio::awaitable<CommandResult> api_config_generate(webview::AppHandle app,
                                                   const api::ApiClient& api);  // WgConfig
asio::awaitable<CommandResult> api_checkout(webview::AppHandle app, const api::ApiClient& api,
                                            std::string plan);  // CheckoutData
asio::awaitable<CommandResult> api_cancel_subscription(webview::AppHandle app,
                                                       const api::ApiClient& api);  // CancelData
// The server's message or "ok", as a JSON string; `new_password` goes out as new and confirmation.
asio::awaitable<CommandResult> api_change_password(webview::AppHandle app, const api::ApiClient& api,
                                                   std::string current, std::string new_password);
// null; the session token and the saved credentials stay.
asio::awaitable<CommandResult> api_delete_account(webview::AppHandle app, const api::ApiClient& api,
                                                  std::string password, std::string confirm);

}  // namespace tarnwick::commands
