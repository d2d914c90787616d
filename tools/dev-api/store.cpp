/*
 * Keeps the development API's accounts, sessions and pending checkouts in maps under one mutex,
 * with libsodium supplying password hashes, random tokens and X25519 keys. A token from sign_in
 * maps to an account id; session_locked resolves it, and every member acting for a session goes
 * through it or account_of. Hashing and verification run outside the lock, so members needing both
 * take the lock again afterwards and check the account still exists. Tunnel addresses come from
 * one counter over the /24 and are handed out by create, settle_checkout or new_tunnel_keys.
 */
#include "tools/dev-api/store.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <ctime>

namespace tarnwick::dev_api {
namespace {

// Shortest password create and change_password accept, counted in bytes, not characters.
constexpr std::size_t kMinPassword = 8;

// Status defaults to 400, the answer most of the checks below give.
Refusal refuse(std::string code, std::string message, int status = 400) {
  return Refusal{std::move(code), std::move(message), status};
}

// ASCII-only lower-casing: only A–Z shift by 32, so bytes of multi-byte UTF-8 characters pass
// unchanged and e-mail lookup ignores case for ASCII letters only.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

// A shape check only: exactly one '@', neither first nor last, at most 254 bytes, no space, tab or
// line break; e.g. "a@b" passes, "@b" and "a@b@c" fail.
bool plausible_email(const std::string& email) {
  const auto at = email.find('@');
  return at != std::string::npos && at > 0 && at + 1 < email.size() &&
         email.find('@', at + 1) == std::string::npos && email.size() <= 254 &&
         email.find_first_of(" \t\r\n") == std::string::npos;
}

// The string crypto_pwhash_str writes holds algorithm, parameters, salt and hash, so verification
// needs nothing else; a nonzero result becomes a 500 SERVER_ERROR.
std::expected<std::string, Refusal> hash_password(const std::string& password) {
  std::array<char, crypto_pwhash_STRBYTES> out{};
  if (crypto_pwhash_str(out.data(), password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return std::unexpected(refuse("SERVER_ERROR", "Erreur interne du serveur", 500));
  }
  return std::string(out.data());
}

// sodium_base64_encoded_len counts the terminating NUL, so for 32 bytes the buffer is 45 and the
// resize leaves the 44 characters.
std::string base64(const unsigned char* bytes, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

// sodium_bin2hex also writes a NUL, hence the 65-byte buffer and the pop_back.
std::string random_token() {
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string hex(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  hex.pop_back();
  return hex;
}

namespace {

// Adds whole days of 86400 seconds to now and formats in UTC; 32 bytes hold either format used
// here.
std::string utc_formatted(int days, const char* format) {
  const std::time_t at = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm parts{};
  gmtime_r(&at, &parts);
  char text[32];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

}  // namespace

std::string utc_time(int days) { return utc_formatted(days, "%Y-%m-%dT%H:%M:%SZ"); }

std::string utc_date(int days) { return utc_formatted(days, "%Y-%m-%d"); }

Store::Store(std::string tunnel_prefix) : tunnel_prefix_(std::move(tunnel_prefix)) {}

// Validation runs before the costly hash, and the e-mail-taken check only after it, under the
// lock, so two creations racing on one address are settled there.
std::expected<Account, Refusal> Store::create(const std::string& name, const std::string& email,
                                              const std::string& password, const std::string& subscription) {
  if (name.empty() || name.size() > 100) return std::unexpected(refuse("INVALID_NAME", "Nom invalide"));
  if (!plausible_email(email)) return std::unexpected(refuse("INVALID_EMAIL", "Adresse e-mail invalide"));
  if (password.size() < kMinPassword) {
    return std::unexpected(refuse("WEAK_PASSWORD", "Le mot de passe doit contenir au moins 8 caractères"));
  }
  // Hashing takes a while: outside the lock.
  auto hash = hash_password(password);
  if (!hash) return std::unexpected(hash.error());
  std::lock_guard lock(mutex_);
  // Keyed by the lower-cased address, so "A@x" and "a@x" collide, while the stored email keeps its
  // original case.
  if (by_email_.contains(lower(email))) {
    return std::unexpected(refuse("EMAIL_TAKEN", "Un compte existe déjà avec cette adresse e-mail", 409));
  }
  Account account;
  account.id = next_id_++;
  account.name = name;
  account.email = email;
  account.password_hash = std::move(*hash);
  account.subscription = subscription;
  // Only "active" gets an end date, the "demo" provider and an address; a full /24 refuses the
  // creation before the account is stored.
  if (subscription == "active") {
    account.subscription_end = utc_date(30);
    account.billing_provider = "demo";
    if (auto reserved = reserve_tunnel_address_locked(account); !reserved)
      return std::unexpected(reserved.error());
  }
  account.created_at = utc_time();
  by_email_[lower(email)] = account.id;
  accounts_[account.id] = account;
  return account;
}

// An account that already has an address keeps it. Hosts run .2 to .254 and the counter never goes
// back, so 253 reservations exhaust the prefix and the next one is CAPACITY_FULL.
std::expected<void, Refusal> Store::reserve_tunnel_address_locked(Account& account) {
  if (!account.wg_ip.empty()) return {};
  if (next_host_ > 254) return std::unexpected(refuse("CAPACITY_FULL", "Le serveur est complet", 503));
  account.wg_ip = tunnel_prefix_ + "." + std::to_string(next_host_++);
  return {};
}

// Any nonzero result, whether a wrong password or a malformed stored hash, counts as no match.
bool Store::password_matches(const Account& account, const std::string& password) const {
  return crypto_pwhash_str_verify(account.password_hash.c_str(), password.data(), password.size()) == 0;
}

std::expected<std::pair<std::string, Account>, Refusal> Store::sign_in(const std::string& email,
                                                                       const std::string& password) {
  // Unknown e-mail and wrong password get the same 401 refusal.
  const auto refused = refuse("INVALID_CREDENTIALS", "Identifiants invalides", 401);
  // The account is copied out under the lock so the slow verification can run unlocked.
  Account account;
  {
    std::lock_guard lock(mutex_);
    auto it = by_email_.find(lower(email));
    if (it == by_email_.end()) return std::unexpected(refused);
    account = accounts_.at(it->second);
  }
  if (!password_matches(account, password)) return std::unexpected(refused);
  std::lock_guard lock(mutex_);
  // The account may have been removed during verification, so it is looked up again; the account
  // returned is the stored one, not the copy.
  if (!accounts_.contains(account.id)) return std::unexpected(refused);
  auto token = random_token();
  sessions_[token] = account.id;
  return std::pair{std::move(token), accounts_.at(account.id)};
}

// Callers hold mutex_. An empty token is AUTH_REQUIRED; an unknown one, or one whose account is
// gone, INVALID_SESSION. Sessions end only through end_session, change_password or remove.
std::expected<std::int64_t, Refusal> Store::session_locked(const std::string& token) const {
  if (token.empty()) return std::unexpected(refuse("AUTH_REQUIRED", "Authentification requise", 401));
  auto it = sessions_.find(token);
  if (it == sessions_.end() || !accounts_.contains(it->second)) {
    return std::unexpected(refuse("INVALID_SESSION", "Session invalide ou expirée", 401));
  }
  return it->second;
}

std::expected<Account, Refusal> Store::account_of(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto id = session_locked(token);
  if (!id) return std::unexpected(id.error());
  return accounts_.at(*id);
}

// Erasing an unknown token does nothing, so signing out twice succeeds.
void Store::end_session(const std::string& token) {
  std::lock_guard lock(mutex_);
  sessions_.erase(token);
}

// The current password is checked before the new one's length, so a wrong current password is
// reported over a weak new one; after the unlocked hash the account is found again in case it was
// removed.
std::expected<Account, Refusal> Store::change_password(const std::string& token, const std::string& current,
                                                       const std::string& next) {
  auto account = account_of(token);
  if (!account) return account;
  if (!password_matches(*account, current)) {
    return std::unexpected(refuse("WRONG_PASSWORD", "Mot de passe actuel incorrect", 403));
  }
  if (next.size() < kMinPassword) {
    return std::unexpected(refuse("WEAK_PASSWORD", "Le mot de passe doit contenir au moins 8 caractères"));
  }
  auto hash = hash_password(next);
  if (!hash) return std::unexpected(hash.error());
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(account->id);
  if (it == accounts_.end())
    return std::unexpected(refuse("INVALID_SESSION", "Session invalide ou expirée", 401));
  it->second.password_hash = std::move(*hash);
  // Every other session of the account ends with the old password.
  std::erase_if(sessions_,
                [&](const auto& entry) { return entry.second == it->first && entry.first != token; });
  return it->second;
}

// After the unlocked password check, the account, its e-mail key, every session and every pending
// checkout of it are erased; its tunnel address is not returned to the counter.
std::expected<Account, Refusal> Store::remove(const std::string& token, const std::string& password) {
  auto account = account_of(token);
  if (!account) return account;
  if (!password_matches(*account, password)) {
    return std::unexpected(refuse("WRONG_PASSWORD", "Mot de passe incorrect", 403));
  }
  std::lock_guard lock(mutex_);
  accounts_.erase(account->id);
  by_email_.erase(lower(account->email));
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second == account->id; });
  std::erase_if(checkouts_, [&](const auto& entry) { return entry.second.account == account->id; });
  return account;
}

// Only "active" can be cancelled; subscription_end, address and keys are left as they are.
std::expected<Account, Refusal> Store::cancel(const std::string& token) {
  std::lock_guard lock(mutex_);
  auto id = session_locked(token);
  if (!id) return std::unexpected(id.error());
  Account& account = accounts_.at(*id);
  if (account.subscription != "active") {
    return std::unexpected(refuse("NO_SUBSCRIPTION", "Aucun abonnement actif à résilier"));
  }
  // Access lasts until the end of the period already paid.
  account.subscription = "cancelled";
  return account;
}

// Only "none" is refused, so a "cancelled" account still gets keys. The address is reserved first,
// so a full /24 leaves the old keys in place.
std::expected<Account, Refusal> Store::new_tunnel_keys(const std::string& token) {
  std::lock_guard lock(mutex_);
  auto id = session_locked(token);
  if (!id) return std::unexpected(id.error());
  Account& account = accounts_.at(*id);
  if (account.subscription == "none") {
    return std::unexpected(refuse("NO_VPN_ACCESS", "Un abonnement est nécessaire pour utiliser le VPN", 403));
  }
  if (auto reserved = reserve_tunnel_address_locked(account); !reserved)
    return std::unexpected(reserved.error());
  std::array<unsigned char, crypto_scalarmult_BYTES> secret{}, public_key{};
  randombytes_buf(secret.data(), secret.size());
  // X25519 clamping, as WireGuard keys are written.
  secret[0] &= 248;
  // The top bit of the last byte is cleared and the next one set, e.g. 0xFF becomes 0x7F and 0x00
  // becomes 0x40.
  secret[31] = static_cast<unsigned char>((secret[31] & 127) | 64);
  if (crypto_scalarmult_base(public_key.data(), secret.data()) != 0) {
    return std::unexpected(refuse("SERVER_ERROR", "Erreur interne du serveur", 500));
  }
  account.wg_private_key = base64(secret.data(), secret.size());
  account.wg_public_key = base64(public_key.data(), public_key.size());
  // Wipes the raw secret from the stack; the base64 copy stays in the account.
  sodium_memzero(secret.data(), secret.size());
  return account;
}

// The plan is checked before the lock and the session. Each call makes a fresh reference, so one
// account can hold several open checkouts.
std::expected<std::string, Refusal> Store::open_checkout(const std::string& token, const std::string& plan) {
  if (plan != "monthly" && plan != "yearly") return std::unexpected(refuse("INVALID_PLAN", "Plan inconnu"));
  std::lock_guard lock(mutex_);
  auto id = session_locked(token);
  if (!id) return std::unexpected(id.error());
  auto reference = random_token();
  checkouts_[reference] = Checkout{*id, plan};
  return reference;
}

// Empty for an unknown or already settled reference.
std::optional<std::string> Store::checkout_plan(const std::string& reference) const {
  std::lock_guard lock(mutex_);
  auto it = checkouts_.find(reference);
  if (it == checkouts_.end()) return std::nullopt;
  return it->second.plan;
}

// A reference settles once: it is erased on success, so a second payment gets INVALID_CHECKOUT.
// The end counts from today, 365 days for "yearly", 30 for "monthly", replacing any earlier end;
// on CAPACITY_FULL the checkout stays open.
std::expected<Account, Refusal> Store::settle_checkout(const std::string& reference) {
  std::lock_guard lock(mutex_);
  auto it = checkouts_.find(reference);
  if (it == checkouts_.end() || !accounts_.contains(it->second.account)) {
    return std::unexpected(refuse("INVALID_CHECKOUT", "Paiement inconnu ou déjà réglé", 404));
  }
  Account& account = accounts_.at(it->second.account);
  if (auto reserved = reserve_tunnel_address_locked(account); !reserved)
    return std::unexpected(reserved.error());
  account.subscription = "active";
  account.subscription_end = utc_date(it->second.plan == "yearly" ? 365 : 30);
  account.billing_provider = "demo";
  checkouts_.erase(it);
  return account;
}

}  // namespace tarnwick::dev_api
