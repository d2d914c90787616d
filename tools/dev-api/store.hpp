#pragma once
// The development API's accounts and sessions, in memory: passwords kept only as libsodium
// password hashes, session tokens and checkout references random, each account's WireGuard key
// pair and tunnel address. One lock guards it all; every member may be called from any thread.
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tarnwick::dev_api {

struct Account {
  std::int64_t id = 0;
  std::string name;
  std::string email;
  std::string password_hash;                    // crypto_pwhash_str form
  std::string subscription;                     // "none", "active" or "cancelled"
  std::optional<std::string> subscription_end;  // "YYYY-MM-DD"
  std::optional<std::string> billing_provider;
  std::string created_at;
  // The tunnel address is the account's from its first subscription on, as the provider reserves
  // it then; the key pair is empty until a configuration was generated.
  std::string wg_private_key, wg_public_key, wg_ip;
};

// An error the routes pass to the client: its code and its French message.
struct Refusal {
  std::string code;
  std::string message;
  int status = 400;
};

class Store {
 public:
  // `tunnel_prefix` is the first three octets of the /24 the accounts' addresses come from
  // ("10.66.0"); .1 is the server's, accounts get .2 onwards.
  explicit Store(std::string tunnel_prefix);

  std::expected<Account, Refusal> create(const std::string& name, const std::string& email,
                                         const std::string& password, const std::string& subscription);
  // A new session token for the account whose e-mail and password match.
  std::expected<std::pair<std::string, Account>, Refusal> sign_in(const std::string& email,
                                                                  const std::string& password);
  // The account behind a session token.
  std::expected<Account, Refusal> account_of(const std::string& token) const;
  void end_session(const std::string& token);
  std::expected<Account, Refusal> change_password(const std::string& token, const std::string& current,
                                                  const std::string& next);
  // Removes the account and all its sessions; the removed account is returned (for its peer).
  std::expected<Account, Refusal> remove(const std::string& token, const std::string& password);
  std::expected<Account, Refusal> cancel(const std::string& token);
  // Replaces the account's key pair and returns the account with its new keys and address.
  std::expected<Account, Refusal> new_tunnel_keys(const std::string& token);

  // A checkout reference for the account and plan, and its settlement by the checkout page.
  std::expected<std::string, Refusal> open_checkout(const std::string& token, const std::string& plan);
  std::optional<std::string> checkout_plan(const std::string& reference) const;
  std::expected<Account, Refusal> settle_checkout(const std::string& reference);

 private:
  struct Checkout {
    std::int64_t account = 0;
    std::string plan;
  };
  std::expected<std::int64_t, Refusal> session_locked(const std::string& token) const;
  bool password_matches(const Account& account, const std::string& password) const;
  // Gives the account the next free address of the tunnel's /24, unless it has one.
  std::expected<void, Refusal> reserve_tunnel_address_locked(Account& account);

  mutable std::mutex mutex_;
  std::string tunnel_prefix_;
  std::int64_t next_id_ = 1;
  int next_host_ = 2;
  std::map<std::int64_t, Account> accounts_;
  std::map<std::string, std::int64_t> by_email_;  // lower-case e-mail → account id
  std::map<std::string, std::int64_t> sessions_;
  std::map<std::string, Checkout> checkouts_;
};

// 32 random bytes as 64 lower-case hexadecimal characters.
std::string random_token();
// The current UTC time, or now + `days`, as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_time(int days = 0);
// The UTC date of now + `days`, as "YYYY-MM-DD".
std::string utc_date(int days = 0);

}  // namespace tarnwick::dev_api
