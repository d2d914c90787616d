/*
 * Plain aggregates for each reply payload, each paired with a json::Record specialization that
 * maps a JSON key to a member pointer. Records nest: User sits inside LoginData, MeData and
 * CancelData, and PlanInfo and Promo sit inside PlansData, so the specializations together
 * describe the whole tree of a reply. Members that can be none are std::optional, and every other
 * member has a default, so a default-constructed record is already complete.
 */
#pragma once
// The account data the API's replies carry, as the client reads them and hands them to the page.
// Each record lists its fields once, in declaration order: that order is also the order of the
// positional form of a reply and of the page form (json::write), where a none is null.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "lib/json/record.hpp"

namespace tarnwick::api {

// Shared by three payloads. A member added here needs its field entry at the same position in
// Record<api::User>, or the positional form and the page form shift.
struct User {
  std::int64_t id = 0;
  std::string name;
  std::string email;
  bool email_verified = false;
  std::string subscription;
  std::optional<std::string> subscription_end;
  std::optional<std::string> billing_provider;
  bool has_vpn_access = false;
  bool has_config = false;
  std::optional<std::string> wg_ip;
  std::optional<std::string> created_at;
};

// The sign-in reply; `token` goes to the session-token store and never to the page.
struct LoginData {
  std::string token;
  User user;
};

struct MeData {
  User user;
};

struct PlanInfo {
  double amount = 0;
  std::optional<double> promo_amount;
};

struct Promo {
  std::string code;
  std::int64_t percent = 0;
};

struct PlansData {
  std::string currency;
  PlanInfo monthly;
  PlanInfo yearly;
  std::optional<Promo> promo;
  bool capacity_full = false;
};

// `config` is the WireGuard configuration text, carried byte for byte.
struct WgConfig {
  std::string config;
  std::string filename;
  // Has three states: none is distinct from false, and the page form writes none as null.
  std::optional<bool> reused;
};

struct CheckoutData {
  std::string url;
  std::string plan;
};

struct CancelData {
  User user;
  std::optional<std::string> ends_on;
};

struct RegisterData {
  std::string message;
  bool sent = false;
};

}  // namespace tarnwick::api

namespace tarnwick::json {

// Each specialization's name spells the C++ type it describes.
template <>
struct Record<api::User> {
  using T = api::User;
  static constexpr std::string_view name = "User";
  // Keys match the member names exactly, and the entries follow the struct's declaration order, as
  // the file's rule requires.
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("name", &T::name),
      field("email", &T::email),
      field("email_verified", &T::email_verified),
      field("subscription", &T::subscription),
      field("subscription_end", &T::subscription_end),
      field("billing_provider", &T::billing_provider),
      field("has_vpn_access", &T::has_vpn_access),
      field("has_config", &T::has_config),
      field("wg_ip", &T::wg_ip),
      field("created_at", &T::created_at),
  };
};

template <>
struct Record<api::LoginData> {
  using T = api::LoginData;
  static constexpr std::string_view name = "LoginData";
  static constexpr auto fields = std::tuple{field("token", &T::token), field("user", &T::user)};
};

template <>
struct Record<api::MeData> {
  using T = api::MeData;
  static constexpr std::string_view name = "MeData";
  static constexpr auto fields = std::tuple{field("user", &T::user)};
};

template <>
struct Record<api::PlanInfo> {
  using T = api::PlanInfo;
  static constexpr std::string_view name = "PlanInfo";
  static constexpr auto fields =
      std::tuple{field("amount", &T::amount), field("promo_amount", &T::promo_amount)};
};

template <>
struct Record<api::Promo> {
  using T = api::Promo;
  static constexpr std::string_view name = "Promo";
  static constexpr auto fields = std::tuple{field("code", &T::code), field("percent", &T::percent)};
};

template <>
struct Record<api::PlansData> {
  using T = api::PlansData;
  static constexpr std::string_view name = "PlansData";
  // A nested record takes one entry here; its own specialization describes its inner keys.
  static constexpr auto fields =
      std::tuple{field("currency", &T::currency), field("monthly", &T::monthly), field("yearly", &T::yearly),
                 field("promo", &T::promo), field("capacity_full", &T::capacity_full)};
};

template <>
struct Record<api::WgConfig> {
  using T = api::WgConfig;
  static constexpr std::string_view name = "WgConfig";
  static constexpr auto fields =
      std::tuple{field("config", &T::config), field("filename", &T::filename), field("reused", &T::reused)};
};

template <>
struct Record<api::CheckoutData> {
  using T = api::CheckoutData;
  static constexpr std::string_view name = "CheckoutData";
  static constexpr auto fields = std::tuple{field("url", &T::url), field("plan", &T::plan)};
};

template <>
struct Record<api::CancelData> {
  using T = api::CancelData;
  static constexpr std::string_view name = "CancelData";
  static constexpr auto fields = std::tuple{field("user", &T::user), field("ends_on", &T::ends_on)};
};

template <>
struct Record<api::RegisterData> {
  using T = api::RegisterData;
  static constexpr std::string_view name = "RegisterData";
  static constexpr auto fields = std::tuple{field("message", &T::message), field("sent", &T::sent)};
};

}  // namespace tarnwick::json
