/*
 * Command handlers that turn the front end's sign-in, registration, sign-out and profile requests
 * into calls on the API client, each run through run_api_operation with the app handle. auto_login
 * first loads the saved credentials: it finds the file, reads its bytes, unprotects them with
 * DPAPI, parses the JSON and takes its string members email and password. The first step that
 * fails ends the command, and its text is the command's error. The other handlers pass their
 * arguments straight to the client.
 */
#include "src/commands/sign_in.hpp"

#include <nlohmann/json.hpp>

#include "platform/dpapi/dpapi.hpp"
#include "src/commands/api_command.hpp"
#include "src/commands/credentials.hpp"
#include "src/commands/profile_file.hpp"

namespace tarnwick::commands {
namespace {

// The e-mail address and password of credentials.bin, or the text of the first step that fails.
std::expected<Credentials, std::string> read_saved_credentials() {
  const auto path = credentials_path();
  if (!path) return std::unexpected(path.error());
  const auto blob = read_whole(*path);
  if (!blob) return std::unexpected("lecture credentials : " + blob.error());
  // The stored bytes are DPAPI-protected, so they are unprotected before parsing. Unlike a read
  // error, an unprotect error is returned without a prefix.
  const auto plain = platform::dpapi_unprotect(*blob);
  if (!plain) return std::unexpected(plain.error());
  const auto value = json::read<nlohmann::json>(*plain);
  if (!value) return std::unexpected("credentials : " + value.error());
  // Gives a pointer only when the parsed value is an object and the member is a JSON string. A
  // missing key and a member of another type, such as a number, both end in the same "missing"
  // error.
  auto text = [&](const char* key) -> const nlohmann::json* {
    if (!value->is_object()) return nullptr;
    const auto member = value->find(key);
    return member != value->end() && member->is_string() ? &*member : nullptr;
  };
  const auto* email = text("email");
  if (email == nullptr) return std::unexpected(std::string("email manquant"));
  const auto* password = text("password");
  if (password == nullptr) return std::unexpected(std::string("mot de passe manquant"));
  return Credentials{email->get<std::string>(), password->get<std::string>()};
}

}  // namespace

asio::awaitable<CommandResult> auto_login(webview::AppHandle app, const api::ApiClient& api) {
  const auto saved = read_saved_credentials();
  if (!saved) co_return std::unexpected(saved.error());
  // The job borrows the texts from this frame, which waits for it.
  co_return co_await run_api_operation(app,
                                       [&api, &saved] { return api.login(saved->email, saved->password); });
}

asio::awaitable<CommandResult> api_login(webview::AppHandle app, const api::ApiClient& api, std::string email,
                                         std::string password) {
  // The parameters are taken by value, so they live in the coroutine frame that the by-reference
  // lambda borrows from, as in auto_login.
  co_return co_await run_api_operation(app, [&] { return api.login(email, password); });
}

asio::awaitable<CommandResult> api_register(webview::AppHandle app, const api::ApiClient& api,
                                            std::string name, std::string email, std::string password,
                                            std::string confirm) {
  co_return co_await run_api_operation(app,
                                       [&] { return api.register_account(name, email, password, confirm); });
}

asio::awaitable<CommandResult> api_logout(webview::AppHandle app, const api::ApiClient& api) {
  co_return co_await run_api_operation(app, [&api] { return api.logout(); });
}

asio::awaitable<CommandResult> api_me(webview::AppHandle app, const api::ApiClient& api) {
  co_return co_await run_api_operation(app, [&api] { return api.me(); });
}

}  // namespace tarnwick::commands
