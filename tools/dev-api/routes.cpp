#include "tools/dev-api/routes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>

namespace tarnwick::dev_api {
namespace {

using nlohmann::json;

constexpr double kMonthly = 5.0;
constexpr double kYearly = 49.0;
constexpr int kPromoPercent = 20;
const char* const kPromoCode = "BIENVENUE";

json nullable(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

json user_value(const Account& account) {
  return json{{"id", account.id},
              {"name", account.name},
              {"email", account.email},
              {"email_verified", true},
              {"subscription", account.subscription},
              {"subscription_end", nullable(account.subscription_end)},
              {"billing_provider", nullable(account.billing_provider)},
              {"has_vpn_access", account.subscription != "none"},
              {"has_config", !account.wg_public_key.empty()},
              {"wg_ip", account.wg_ip.empty() ? json(nullptr) : json(account.wg_ip)},
              {"created_at", account.created_at}};
}

ApiReply success(const json& data) {
  return {200, json{{"ok", true}, {"data", data}, {"error", nullptr}}.dump(), ""};
}

ApiReply failure(const Refusal& refusal) {
  // Replace, not throw, on bytes that are not UTF-8 (a message never holds them, but stay safe).
  return {
      refusal.status,
      json{
          {"ok", false}, {"data", nullptr}, {"error", {{"code", refusal.code}, {"message", refusal.message}}}}
          .dump(-1, ' ', false, json::error_handler_t::replace),
      refusal.code};
}

Refusal bad_request(const std::string& message) { return {"BAD_REQUEST", message, 400}; }

// The members the route needs, each a JSON string; anything else in the body is ignored.
std::expected<std::map<std::string, std::string>, Refusal> string_members(
    const std::string& body, std::initializer_list<const char*> names) {
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object())
    return std::unexpected(bad_request("Requête JSON invalide"));
  std::map<std::string, std::string> out;
  for (const char* name : names) {
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) {
      return std::unexpected(bad_request(std::string("Champ manquant ou invalide : ") + name));
    }
    out[name] = it->get<std::string>();
  }
  return out;
}

std::string bearer(const std::string& authorization) {
  const std::string prefix = "Bearer ";
  return authorization.rfind(prefix, 0) == 0 ? authorization.substr(prefix.size()) : std::string();
}

std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string price_text(double amount) {
  const auto cents = static_cast<long>(amount * 100 + 0.5);
  const auto rest = cents % 100;
  return std::to_string(cents / 100) + "," + (rest < 10 ? "0" : "") + std::to_string(rest) + " €";
}

// ---- the routes ----------------------------------------------------------------------------------

// What a route's handler works with: the server's parts, the request, its bearer token and, for a
// route that needs one, the signed-in account.
struct Exchange {
  Store& store;
  const WireguardPeers& peers;
  const ServerSettings& settings;
  const ApiRequest& request;
  const std::string& token;
  const Account* account;  // set only for a route that needs a signed-in account
};

ApiReply register_account(const Exchange& x) {
  auto in = string_members(x.request.body, {"name", "email", "password", "confirm"});
  if (!in) return failure(in.error());
  auto& m = *in;
  if (m["password"] != m["confirm"]) return failure(bad_request("Les mots de passe ne correspondent pas"));
  auto account = x.store.create(m["name"], m["email"], m["password"], "none");
  if (!account) return failure(account.error());
  return success({{"message", "Compte créé. Vous pouvez vous connecter."}, {"sent", false}});
}

ApiReply login(const Exchange& x) {
  auto in = string_members(x.request.body, {"email", "password"});
  if (!in) return failure(in.error());
  auto session = x.store.sign_in((*in)["email"], (*in)["password"]);
  if (!session) return failure(session.error());
  return success({{"token", session->first}, {"user", user_value(session->second)}});
}

ApiReply logout(const Exchange& x) {
  x.store.end_session(x.token);
  return success({{"message", "Déconnecté"}});
}

ApiReply me(const Exchange& x) { return success({{"user", user_value(*x.account)}}); }

ApiReply plans(const Exchange&) {
  const double promo = kYearly * (100 - kPromoPercent) / 100.0;
  return success({{"currency", "EUR"},
                  {"monthly", {{"amount", kMonthly}, {"promo_amount", nullptr}}},
                  {"yearly", {{"amount", kYearly}, {"promo_amount", promo}}},
                  {"promo", {{"code", kPromoCode}, {"percent", kPromoPercent}}},
                  {"capacity_full", false}});
}

std::optional<ApiReply> without_vpn_access(const Account& account) {
  if (account.subscription != "none") return std::nullopt;
  return failure({"NO_VPN_ACCESS", "Un abonnement est nécessaire pour utiliser le VPN", 403});
}

ApiReply config_reply(const Exchange& x, const Account& account, bool reused) {
  // A split tunnel to the server's network; no DNS, so the host's resolver stays as it is.
  const std::string text =
      "[Interface]\nPrivateKey = " + account.wg_private_key + "\nAddress = " + account.wg_ip +
      "/32\n\n[Peer]\nPublicKey = " + x.settings.server_public_key + "\nEndpoint = " + x.settings.endpoint +
      "\nAllowedIPs = " + x.settings.allowed_ips + "\nPersistentKeepalive = 25\n";
  return success({{"config", text}, {"filename", "tarnwick.conf"}, {"reused", reused}});
}

ApiReply config(const Exchange& x) {
  if (auto refused = without_vpn_access(*x.account)) return *refused;
  if (x.account->wg_public_key.empty())
    return failure({"NO_CONFIG", "Aucune configuration pour ce compte", 404});
  return config_reply(x, *x.account, true);
}

ApiReply config_generate(const Exchange& x) {
  const Account& current = *x.account;
  if (auto refused = without_vpn_access(current)) return *refused;
  auto fresh = x.store.new_tunnel_keys(x.token);
  if (!fresh) return failure(fresh.error());
  if (!current.wg_public_key.empty()) (void)x.peers.remove(current.wg_public_key);
  if (auto added = x.peers.add(fresh->wg_public_key, fresh->wg_ip); !added) {
    return failure({"VPN_SERVER_ERROR", "Le serveur VPN n'a pas accepté la configuration", 502});
  }
  return config_reply(x, *fresh, false);
}

ApiReply checkout(const Exchange& x) {
  auto in = string_members(x.request.body, {"plan"});
  if (!in) return failure(in.error());
  auto reference = x.store.open_checkout(x.token, (*in)["plan"]);
  if (!reference) return failure(reference.error());
  return success({{"url", "https://" + x.settings.web_domain + "/checkout.php?ref=" + *reference},
                  {"plan", (*in)["plan"]}});
}

ApiReply cancel_subscription(const Exchange& x) {
  auto account = x.store.cancel(x.token);
  if (!account) return failure(account.error());
  return success({{"user", user_value(*account)}, {"ends_on", nullable(account->subscription_end)}});
}

ApiReply change_password(const Exchange& x) {
  auto in = string_members(x.request.body, {"current_password", "new_password", "confirm_password"});
  if (!in) return failure(in.error());
  auto& m = *in;
  if (m["new_password"] != m["confirm_password"]) {
    return failure(bad_request("Les mots de passe ne correspondent pas"));
  }
  auto account = x.store.change_password(x.token, m["current_password"], m["new_password"]);
  if (!account) return failure(account.error());
  return success({{"message", "Mot de passe modifié"}});
}

ApiReply delete_account(const Exchange& x) {
  auto in = string_members(x.request.body, {"password", "confirm"});
  if (!in) return failure(in.error());
  if ((*in)["confirm"] != "SUPPRIMER") return failure(bad_request("Tapez SUPPRIMER pour confirmer"));
  auto account = x.store.remove(x.token, (*in)["password"]);
  if (!account) return failure(account.error());
  if (!account->wg_public_key.empty()) (void)x.peers.remove(account->wg_public_key);
  return success({{"deleted", true}});
}

// The routes that take the session for granted find the account first; the others hand the
// token to the store, which checks it in its own place.
struct Route {
  std::string_view method;
  std::string_view action;
  bool signed_in;
  ApiReply (*handle)(const Exchange&);
};

constexpr Route kRoutes[] = {
    {"POST", "auth/register", false, &register_account},
    {"POST", "auth/login", false, &login},
    {"POST", "auth/logout", true, &logout},
    {"GET", "me", true, &me},
    {"GET", "plans", false, &plans},
    {"GET", "config", true, &config},
    {"POST", "config/generate", true, &config_generate},
    {"POST", "subscribe/checkout", false, &checkout},
    {"POST", "subscription/cancel", false, &cancel_subscription},
    {"POST", "account/password", false, &change_password},
    {"POST", "account/delete", false, &delete_account},
};

const Route* find_route(std::string_view action) {
  const auto it = std::ranges::find(kRoutes, action, &Route::action);
  return it == std::end(kRoutes) ? nullptr : &*it;
}

}  // namespace

std::string user_json(const Account& account) { return user_value(account).dump(); }

ApiReply Routes::handle(const ApiRequest& request) const {
  try {
    return dispatch(request);
  } catch (const std::exception&) {
    // A fault of ours must not end the server: the client gets the envelope's error.
    return failure({"SERVER_ERROR", "Erreur interne du serveur", 500});
  }
}

// The action first, then its method, then the session when the route needs one.
ApiReply Routes::dispatch(const ApiRequest& request) const {
  const Route* route = find_route(request.action);
  if (route == nullptr) return failure({"NOT_FOUND", "Action inconnue", 404});
  if (request.method != route->method) return failure({"METHOD_NOT_ALLOWED", "Méthode non autorisée", 405});
  const std::string token = bearer(request.authorization);
  Exchange exchange{store_, peers_, settings_, request, token, nullptr};
  if (!route->signed_in) return route->handle(exchange);
  const auto account = store_.account_of(token);
  if (!account) return failure(account.error());
  exchange.account = &*account;
  return route->handle(exchange);
}

ApiReply Routes::update_manifest(const std::optional<std::string>& published) const {
  if (published) return {200, *published, ""};
  // What the provider serves between releases: the running release itself, so nothing is offered.
  return {200,
          json{{"version", settings_.released_version},
               {"notes", nullptr},
               {"pub_date", nullptr},
               {"platforms", json::object()}}
              .dump(),
          ""};
}

ApiReply Routes::checkout_page(const std::string& reference, bool pay) const {
  const auto page = [](int status, const std::string& title, const std::string& inner) {
    return ApiReply{status,
                    "<!DOCTYPE html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>" + title +
                        "</title></head><body><h1>" + title + "</h1>" + inner + "</body></html>",
                    ""};
  };
  auto plan = store_.checkout_plan(reference);
  if (!plan)
    return page(404, "Paiement introuvable", "<p>Ce lien de paiement est inconnu ou déjà utilisé.</p>");
  if (pay) {
    auto account = store_.settle_checkout(reference);
    if (!account)
      return page(404, "Paiement introuvable", "<p>" + html_escape(account.error().message) + "</p>");
    return page(200, "Paiement reçu",
                "<p>Abonnement actif pour " + html_escape(account->email) + ". Retournez dans Tarnwick.</p>");
  }
  const bool yearly = *plan == "yearly";
  const double amount = yearly ? kYearly * (100 - kPromoPercent) / 100.0 : kMonthly;
  return page(200, "Paiement (démonstration)",
              "<p>Plan " + std::string(yearly ? "annuel" : "mensuel") + " : " + price_text(amount) +
                  "</p><form method=\"post\" action=\"/checkout.php?ref=" + html_escape(reference) +
                  "\"><button type=\"submit\">Payer</button></form>");
}

}  // namespace tarnwick::dev_api
