#include "tools/dev-api/routes.hpp"

#include <nlohmann/json.hpp>

#include <map>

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

ApiReply Routes::dispatch(const ApiRequest& request) const {
  const std::string token = bearer(request.authorization);

  const auto with_account = [&](auto&& then) -> ApiReply {
    auto account = store_.account_of(token);
    if (!account) return failure(account.error());
    return then(*account);
  };

  const std::string& action = request.action;
  const auto expect = [&](const char* method) -> std::optional<ApiReply> {
    if (request.method != method) return failure({"METHOD_NOT_ALLOWED", "Méthode non autorisée", 405});
    return std::nullopt;
  };

  if (action == "auth/register") {
    if (auto wrong = expect("POST")) return *wrong;
    auto in = string_members(request.body, {"name", "email", "password", "confirm"});
    if (!in) return failure(in.error());
    auto& m = *in;
    if (m["password"] != m["confirm"]) return failure(bad_request("Les mots de passe ne correspondent pas"));
    auto account = store_.create(m["name"], m["email"], m["password"], "none");
    if (!account) return failure(account.error());
    return success({{"message", "Compte créé. Vous pouvez vous connecter."}, {"sent", false}});
  }
  if (action == "auth/login") {
    if (auto wrong = expect("POST")) return *wrong;
    auto in = string_members(request.body, {"email", "password"});
    if (!in) return failure(in.error());
    auto session = store_.sign_in((*in)["email"], (*in)["password"]);
    if (!session) return failure(session.error());
    return success({{"token", session->first}, {"user", user_value(session->second)}});
  }
  if (action == "auth/logout") {
    if (auto wrong = expect("POST")) return *wrong;
    return with_account([&](const Account&) {
      store_.end_session(token);
      return success({{"message", "Déconnecté"}});
    });
  }
  if (action == "me") {
    if (auto wrong = expect("GET")) return *wrong;
    return with_account([&](const Account& account) { return success({{"user", user_value(account)}}); });
  }
  if (action == "plans") {
    if (auto wrong = expect("GET")) return *wrong;
    const double promo = kYearly * (100 - kPromoPercent) / 100.0;
    return success({{"currency", "EUR"},
                    {"monthly", {{"amount", kMonthly}, {"promo_amount", nullptr}}},
                    {"yearly", {{"amount", kYearly}, {"promo_amount", promo}}},
                    {"promo", {{"code", kPromoCode}, {"percent", kPromoPercent}}},
                    {"capacity_full", false}});
  }
  if (action == "config" || action == "config/generate") {
    if (auto wrong = expect(action == "config" ? "GET" : "POST")) return *wrong;
    return with_account([&](const Account& current) {
      if (current.subscription == "none") {
        return failure({"NO_VPN_ACCESS", "Un abonnement est nécessaire pour utiliser le VPN", 403});
      }
      const bool reuse = action == "config" && !current.wg_public_key.empty();
      if (action == "config" && !reuse)
        return failure({"NO_CONFIG", "Aucune configuration pour ce compte", 404});
      Account account = current;
      if (!reuse) {
        auto fresh = store_.new_tunnel_keys(token);
        if (!fresh) return failure(fresh.error());
        if (!current.wg_public_key.empty()) (void)peers_.remove(current.wg_public_key);
        if (auto added = peers_.add(fresh->wg_public_key, fresh->wg_ip); !added) {
          return failure({"VPN_SERVER_ERROR", "Le serveur VPN n'a pas accepté la configuration", 502});
        }
        account = *fresh;
      }
      // A split tunnel to the server's network; no DNS, so the host's resolver stays as it is.
      const std::string text =
          "[Interface]\nPrivateKey = " + account.wg_private_key + "\nAddress = " + account.wg_ip +
          "/32\n\n[Peer]\nPublicKey = " + settings_.server_public_key + "\nEndpoint = " + settings_.endpoint +
          "\nAllowedIPs = " + settings_.allowed_ips + "\nPersistentKeepalive = 25\n";
      return success({{"config", text}, {"filename", "tarnwick.conf"}, {"reused", reuse}});
    });
  }
  if (action == "subscribe/checkout") {
    if (auto wrong = expect("POST")) return *wrong;
    auto in = string_members(request.body, {"plan"});
    if (!in) return failure(in.error());
    auto reference = store_.open_checkout(token, (*in)["plan"]);
    if (!reference) return failure(reference.error());
    return success({{"url", "https://" + settings_.web_domain + "/checkout.php?ref=" + *reference},
                    {"plan", (*in)["plan"]}});
  }
  if (action == "subscription/cancel") {
    if (auto wrong = expect("POST")) return *wrong;
    auto account = store_.cancel(token);
    if (!account) return failure(account.error());
    return success({{"user", user_value(*account)}, {"ends_on", nullable(account->subscription_end)}});
  }
  if (action == "account/password") {
    if (auto wrong = expect("POST")) return *wrong;
    auto in = string_members(request.body, {"current_password", "new_password", "confirm_password"});
    if (!in) return failure(in.error());
    auto& m = *in;
    if (m["new_password"] != m["confirm_password"]) {
      return failure(bad_request("Les mots de passe ne correspondent pas"));
    }
    auto account = store_.change_password(token, m["current_password"], m["new_password"]);
    if (!account) return failure(account.error());
    return success({{"message", "Mot de passe modifié"}});
  }
  if (action == "account/delete") {
    if (auto wrong = expect("POST")) return *wrong;
    auto in = string_members(request.body, {"password", "confirm"});
    if (!in) return failure(in.error());
    if ((*in)["confirm"] != "SUPPRIMER") return failure(bad_request("Tapez SUPPRIMER pour confirmer"));
    auto account = store_.remove(token, (*in)["password"]);
    if (!account) return failure(account.error());
    if (!account->wg_public_key.empty()) (void)peers_.remove(account->wg_public_key);
    return success({{"deleted", true}});
  }
  return failure({"NOT_FOUND", "Action inconnue", 404});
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
