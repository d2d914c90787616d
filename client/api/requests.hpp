#pragma once
// The bodies the client posts to the API, and the one reply it reads leniently. Each request
// lists its fields in their keys' byte order, the order the API has always received them in.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "lib/json/record.hpp"

namespace tarnwick::api {

struct EmptyRequest {};

struct LoginRequest {
  std::string email;
  std::string password;
};

struct RegisterRequest {
  std::string confirm;
  std::string email;
  std::string name;
  std::string password;
};

struct CheckoutRequest {
  std::string plan;
};

struct PasswordChange {
  std::string confirm_password;
  std::string current_password;
  std::string new_password;
};

struct AccountDeletion {
  std::string confirm;
  std::string password;
};

// A changed password's payload: its `message` when it has one as a text, whatever else it holds.
struct PasswordChanged {
  std::optional<std::string> message;
};

}  // namespace tarnwick::api

namespace tarnwick::json {

template <>
struct Record<api::EmptyRequest> {
  static constexpr std::string_view name = "EmptyRequest";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Record<api::LoginRequest> {
  using T = api::LoginRequest;
  static constexpr std::string_view name = "LoginRequest";
  static constexpr auto fields = std::tuple{field("email", &T::email), field("password", &T::password)};
};

template <>
struct Record<api::RegisterRequest> {
  using T = api::RegisterRequest;
  static constexpr std::string_view name = "RegisterRequest";
  static constexpr auto fields = std::tuple{field("confirm", &T::confirm), field("email", &T::email),
                                            field("name", &T::name), field("password", &T::password)};
};

template <>
struct Record<api::CheckoutRequest> {
  using T = api::CheckoutRequest;
  static constexpr std::string_view name = "CheckoutRequest";
  static constexpr auto fields = std::tuple{field("plan", &T::plan)};
};

template <>
struct Record<api::PasswordChange> {
  using T = api::PasswordChange;
  static constexpr std::string_view name = "PasswordChange";
  static constexpr auto fields =
      std::tuple{field("confirm_password", &T::confirm_password),
                 field("current_password", &T::current_password), field("new_password", &T::new_password)};
};

template <>
struct Record<api::AccountDeletion> {
  using T = api::AccountDeletion;
  static constexpr std::string_view name = "AccountDeletion";
  static constexpr auto fields = std::tuple{field("confirm", &T::confirm), field("password", &T::password)};
};

template <>
struct Record<api::PasswordChanged> {
  using T = api::PasswordChanged;
  static constexpr std::string_view name = "PasswordChanged";
  static constexpr bool lenient = true;
  static constexpr auto fields = std::tuple{field("message", &T::message)};
};

}  // namespace tarnwick::json
