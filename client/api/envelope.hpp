#pragma once
// Every reply of the API: `ok`, the operation's payload in `data`, and `error`. `P` is the payload
// kind an operation expects: a record of records.hpp, nlohmann::json for any value, or
// json::Ignored for a payload that is checked for well-formedness and dropped.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "client/api/records.hpp"
#include "lib/json/record.hpp"

namespace tarnwick::api {

// Only `message` is ever passed on; `code` never leaves the client.
struct ApiErr {
  std::string code;
  std::string message;
};

template <class P>
struct Envelope {
  bool ok = false;
  std::optional<P> data;  // absent and null both mean no payload
  std::optional<ApiErr> error;
};

}  // namespace tarnwick::api

namespace tarnwick::json {

template <>
struct Record<api::ApiErr> {
  using T = api::ApiErr;
  static constexpr std::string_view name = "ApiErr";
  static constexpr auto fields = std::tuple{field("code", &T::code), field("message", &T::message)};
};

template <class P>
struct Record<api::Envelope<P>> {
  using T = api::Envelope<P>;
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields =
      std::tuple{field("ok", &T::ok), field("data", &T::data), field("error", &T::error)};
};

}  // namespace tarnwick::json

namespace tarnwick::api {

// The reply text read as an envelope with payload kind P, or the JSON reader's description of
// the first fault.
template <class P>
std::expected<Envelope<P>, std::string> read_envelope(std::string_view text) {
  return json::read<Envelope<P>>(text);
}

// What an envelope means for the operation: its payload, or the error text the user sees.
template <class P>
std::expected<P, std::string> judge(Envelope<P>&& envelope) {
  if (!envelope.ok) {
    if (envelope.error) return std::unexpected(std::move(envelope.error->message));
    return std::unexpected(std::string("erreur inconnue"));
  }
  if constexpr (std::is_same_v<P, json::Ignored>) {
    return json::Ignored{};
  } else {
    if (!envelope.data) return std::unexpected(std::string("réponse vide"));
    return std::move(*envelope.data);
  }
}

}  // namespace tarnwick::api
