#pragma once
// The client of the service's REST API. One ApiClient serves the whole process: it holds the
// HTTPS client (connection pool, TLS sessions, 15-second total time-out per request) and nothing
// else; the session token is read from its file for every request.
//
// Every operation is one blocking exchange that returns the payload or one error text, shown by the
// page as it is: the bare code "NETWORK_ERROR" (which the page translates) when no reply came, a
// text saying what is wrong with a reply that came (unreadable, too long, invalid, empty), the
// server's own message, or the token store's texts where an operation saves or deletes the token.
// All operations may run at the same time on any threads; a caller that must not block runs one on
// the application runtime's pool for remote exchanges (webview::Runtime::remote).
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/api/envelope.hpp"
#include "client/api/records.hpp"
#include "client/api/requests.hpp"
#include "lib/https/http.hpp"
#include "platform/paths/paths.hpp"

namespace tarnwick::api {

// The longest reply body read. The largest real replies (the account, the plans, a configuration
// text even with thousands of allowed prefixes) stay well below 64 KiB, so 1 MiB holds them many
// times over, while a hostile server can make the client hold no more than this per call.
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

struct ApiClientTestAccess;  // defined only by the tests, which point a client at a local server

class ApiClient {
 public:
  // The client of the built-in API_BASE with the built-in roots, its session token kept in `places`.
  explicit ApiClient(platform::Places places);
  ApiClient(ApiClient&&) noexcept = default;
  ApiClient& operator=(ApiClient&&) noexcept = default;
  ~ApiClient();

  // Signs in and stores the reply's token; the result is the account.
  std::expected<User, std::string> login(std::string_view email, std::string_view password) const;
  std::expected<RegisterData, std::string> register_account(std::string_view name, std::string_view email,
                                                            std::string_view password,
                                                            std::string_view confirm) const;
  // Signs out and, once the server accepted it, deletes the stored token.
  std::expected<void, std::string> logout() const;
  std::expected<User, std::string> me() const;
  std::expected<PlansData, std::string> plans() const;
  std::expected<WgConfig, std::string> config() const;
  std::expected<WgConfig, std::string> config_generate() const;
  std::expected<CheckoutData, std::string> checkout(std::string_view plan) const;
  std::expected<CancelData, std::string> cancel_subscription() const;
  // The payload's `message` when that is a string, else "ok".
  std::expected<std::string, std::string> change_password(std::string_view current,
                                                          std::string_view new_password) const;
  std::expected<void, std::string> delete_account(std::string_view password, std::string_view confirm) const;

  // The request path every operation uses: GET or POST of `route` with the stored token, then
  // the reply read as an envelope of payload kind P (a record, nlohmann::json, json::Ignored);
  // a body B is one of requests.hpp.
  template <class P>
  std::expected<P, std::string> get_action(std::string_view route) const {
    return send_and_parse<P>(build(route, nullptr));
  }
  template <class P, class B>
  std::expected<P, std::string> post_action(std::string_view route, const B& body) const {
    const std::string text = json::write(body);
    return send_and_parse<P>(build(route, &text));
  }
  template <class P>
  std::expected<P, std::string> send_and_parse(
      const std::expected<https::HttpRequest, std::string>& request) const {
    if (!request) return std::unexpected(request.error());
    auto reply = exchange(*request);
    if (!reply) return std::unexpected(reply.error());
    auto envelope = read_envelope<P>(reply->body);
    if (!envelope) return std::unexpected(invalid_reply(reply->status, envelope.error()));
    return judge<P>(std::move(*envelope));
  }

 private:
  friend struct ApiClientTestAccess;
  ApiClient(platform::Places places, https::HttpSettings settings);

  // The request for `route`: GET without a body, or POST of `body`, with the stored token.
  std::expected<https::HttpRequest, std::string> build(std::string_view route, const std::string* body) const;
  // One exchange, its body read up to kMaxReplyBytes and decoded as UTF-8 with replacements.
  std::expected<https::HttpReply, std::string> exchange(const https::HttpRequest& request) const;
  static std::string invalid_reply(long status, const std::string& fault);

  platform::Places places_;  // where the session token is kept
  std::unique_ptr<https::HttpClient> http_;
};

}  // namespace tarnwick::api
