/*
 * Runs the sign-in commands: each awaits run_api_operation with a lambda that calls one ApiClient
 * method. auto_login first fetches the managed Places and reads the saved credentials, turning a
 * missing email or password into its own error before any network work. The lambdas capture by
 * reference, which holds because each coroutine frame stays suspended, and alive, while it awaits
 * the job.
 */
#include "client/commands/sign_in.hpp"

#include "client/commands/api_command.hpp"
#include "client/commands/credentials.hpp"
#include "client/commands/managed.hpp"

namespace tarnwick::commands {

asio::awaitable<CommandResult> auto_login(webview::AppHandle app, const api::ApiClient& api) {
  const auto places = managed<const platform::Places>(app, "auto_login");
  if (!places) co_return std::unexpected(places.error());
  auto saved = read_credentials(**places);
  if (!saved) {
    CredentialsFault& fault = saved.error();
    // Only an unreadable file gets the "lecture credentials" prefix; any other fault's text passes
    // as it stands.
    co_return std::unexpected(fault.unreadable ? "lecture credentials : " + fault.text
                                               : std::move(fault.text));
  }
  // The email is checked first, so a file lacking both reports the email.
  if (!saved->email) co_return std::unexpected(std::string("email manquant"));
  if (!saved->password) co_return std::unexpected(std::string("mot de passe manquant"));
  // The job borrows the texts from this frame, which waits for it.
  co_return co_await run_api_operation(app,
                                       [&api, &saved] { return api.login(*saved->email, *saved->password); });
}

asio::awaitable<CommandResult> api_login(webview::AppHandle app, const api::ApiClient& api, std::string email,
                                         std::string password) {
  // email and password are owned by this frame, which outlives the job it awaits.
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
