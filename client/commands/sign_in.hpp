#pragma once
// The sign-in commands: each hands its arguments unchanged to one API operation, run as a
// blocking job, and answers its result in the page form or its error text unchanged.
#include <string>

#include <asio/awaitable.hpp>

#include "client/api/api.hpp"
#include "client/commands/result.hpp"
#include "lib/webview/invocation.hpp"

namespace tarnwick::commands {

// Signs in with the saved credentials (read and unprotected in the task itself). Fails with the
// credentials path's texts, "lecture credentials : {}", "échec déchiffrement DPAPI",
// "credentials : {}", "email manquant", "mot de passe manquant", or the sign-in's text.
asio::awaitable<CommandResult> auto_login(webview::AppHandle app, const api::ApiClient& api);
// The signed-in User; the session token is stored by the operation.
asio::awaitable<CommandResult> api_login(webview::AppHandle app, const api::ApiClient& api, std::string email,
                                         std::string password);
// RegisterData; signs nobody in.
asio::awaitable<CommandResult> api_register(webview::AppHandle app, const api::ApiClient& api,
                                            std::string name, std::string email, std::string password,
                                            std::string confirm);
// null; the session token is deleted once the server accepted the sign-out, kept otherwise.
asio::awaitable<CommandResult> api_logout(webview::AppHandle app, const api::ApiClient& api);
// The account's User.
asio::awaitable<CommandResult> api_me(webview::AppHandle app, const api::ApiClient& api);

}  // namespace tarnwick::commands
