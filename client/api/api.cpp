/*
 * Carries out every API operation through one request path: build turns a route into a GET, or a
 * POST when given a body, with the stored token when one loads and fits a header; exchange sends
 * it while a size-bounded sink collects the body. Each operation passes a route, payload kind and
 * body to the header's get_action or post_action, which parse and judge the envelope. Login saves
 * the returned token and logout clears it, so later builds read the new state from the token file.
 */
#include "client/api/api.hpp"

#include "client/api/status.hpp"
#include "client/api/token_store.hpp"
#include "lib/https/bounded_body.hpp"
#include "lib/https/ca_bundle.hpp"
#include "lib/text/utf8.hpp"
#include "protocol/failure_codes.hpp"

#ifndef TARNWICK_API_BASE
#error "TARNWICK_API_BASE must name the API's endpoint (a build setting)"
#endif

namespace tarnwick::api {
namespace {

// A header value may hold tab and the bytes from 32 on, except DEL; anything else would let the
// stored token end the header line.
bool fits_header(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && byte != '\t') || byte == 127) return false;
  }
  return true;
}

}  // namespace

ApiClient::ApiClient(platform::Places places)
    : ApiClient(std::move(places),
                https::HttpSettings{TARNWICK_API_BASE, std::string(https::ca_bundle()), 15000}) {}

ApiClient::ApiClient(platform::Places places, https::HttpSettings settings)
    : places_(std::move(places)), http_(std::make_unique<https::HttpClient>(std::move(settings))) {}

ApiClient::~ApiClient() = default;

std::expected<https::HttpRequest, std::string> ApiClient::build(std::string_view route,
                                                                const std::string* body) const {
  https::HttpRequest request;
  // The route travels in the query string, so route "me" requests base + "?action=me".
  request.url = http_->base() + "?action=" + std::string(route);
  if (body != nullptr) {
    request.post = true;
    // Invalid UTF-8 from a caller becomes U+FFFD; JSON's own characters are ASCII, so only the
    // strings' bytes can change.
    request.body = text::decode_lossy(*body);
  }
  // Any failure to load the token only means the request goes without one.
  if (auto token = load_auth_token(places_)) {
    // A token that could end the header line fails the request with the network code rather than
    // being sent or silently dropped.
    if (!fits_header(*token)) return std::unexpected(std::string(failure::kNetworkError));
    request.bearer = std::move(*token);
  }
  return request;
}

std::expected<https::HttpReply, std::string> ApiClient::exchange(const https::HttpRequest& request) const {
  https::BoundedBody body(kMaxReplyBytes);
  // A copy carries the sink, leaving the caller's request unchanged; the sink holds body by
  // reference, which lives until this method returns.
  https::HttpRequest bounded = request;
  bounded.sink = [&body](std::string_view piece) { return body.take(piece); };
  auto reply = http_->exchange(bounded);
  // Checked before the reply's outcome, so an oversized body is reported as too long whether the
  // exchange then succeeded or failed.
  if (body.overflowed()) {
    return std::unexpected("réponse de plus de " + std::to_string(kMaxReplyBytes) + " octets");
  }
  if (!reply) {
    // A received head means the server answered and reading the rest failed; without it no reply
    // came and the bare network code is returned.
    if (reply.error().head_received)
      return std::unexpected("réponse illisible : " + reply.error().description);
    return std::unexpected(std::string(failure::kNetworkError));
  }
  // The bounded body replaces whatever the reply held.
  reply->body = text::decode_lossy(body.release());
  return std::move(*reply);
}

std::string ApiClient::invalid_reply(long status, const std::string& fault) {
  return "réponse invalide (" + status_text(status) + ") : " + fault;
}

std::expected<User, std::string> ApiClient::login(std::string_view email, std::string_view password) const {
  auto data = post_action<LoginData>("auth/login", LoginRequest{std::string(email), std::string(password)});
  if (!data) return std::unexpected(data.error());
  // A failure to save the token fails the whole login with the store's text, even though the
  // server accepted it.
  if (auto saved = save_auth_token(places_, data->token); !saved) return std::unexpected(saved.error());
  return std::move(data->user);
}

std::expected<RegisterData, std::string> ApiClient::register_account(std::string_view name,
                                                                     std::string_view email,
                                                                     std::string_view password,
                                                                     std::string_view confirm) const {
  // Aggregate initialization follows RegisterRequest's member order, not the parameters', so
  // reordering its members would silently swap values.
  return post_action<RegisterData>(
      "auth/register",
      RegisterRequest{std::string(confirm), std::string(email), std::string(name), std::string(password)});
}

std::expected<void, std::string> ApiClient::logout() const {
  auto reply = post_action<nlohmann::json>("auth/logout", EmptyRequest{});
  if (!reply) return std::unexpected(reply.error());
  // The result of clearing the token becomes the result of the logout.
  return clear_auth_token(places_);
}

std::expected<User, std::string> ApiClient::me() const {
  auto data = get_action<MeData>("me");
  if (!data) return std::unexpected(data.error());
  return std::move(data->user);
}

std::expected<PlansData, std::string> ApiClient::plans() const { return get_action<PlansData>("plans"); }

std::expected<WgConfig, std::string> ApiClient::config() const { return get_action<WgConfig>("config"); }

std::expected<WgConfig, std::string> ApiClient::config_generate() const {
  return post_action<WgConfig>("config/generate", EmptyRequest{});
}

std::expected<CheckoutData, std::string> ApiClient::checkout(std::string_view plan) const {
  return post_action<CheckoutData>("subscribe/checkout", CheckoutRequest{std::string(plan)});
}

std::expected<CancelData, std::string> ApiClient::cancel_subscription() const {
  return post_action<CancelData>("subscription/cancel", EmptyRequest{});
}

std::expected<std::string, std::string> ApiClient::change_password(std::string_view current,
                                                                   std::string_view new_password) const {
  // new_password fills two of PasswordChange's three positions, in member order.
  auto data = post_action<PasswordChanged>(
      "account/password",
      PasswordChange{std::string(new_password), std::string(current), std::string(new_password)});
  if (!data) return std::unexpected(data.error());
  return std::move(data->message).value_or("ok");
}

std::expected<void, std::string> ApiClient::delete_account(std::string_view password,
                                                           std::string_view confirm) const {
  // The payload kind json::Ignored keeps nothing of it; success returns no value.
  auto reply = post_action<json::Ignored>("account/delete",
                                          AccountDeletion{std::string(confirm), std::string(password)});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace tarnwick::api
