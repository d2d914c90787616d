#pragma once
// What every API command does with its operation: run it as a remote job on the app's runtime,
// so neither a task worker nor the local jobs wait on the API's server, and give the page its
// result in the page form.
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "client/commands/result.hpp"
#include "lib/json/record.hpp"
#include "lib/webview/invocation.hpp"

namespace tarnwick::commands {

// The page form of an operation's value: a record as its object, a text as a JSON string.
inline std::string page_form(const std::string& text) {
  std::string out;
  json::append_string(out, text);
  return out;
}
template <json::Described T>
std::string page_form(const T& record) {
  return json::write(record);
}

// Awaits `operation` (returning std::expected<T, std::string>) on a remote worker and answers
// its value in the page form (null for no value) or its error text unchanged.
template <class Operation>
asio::awaitable<CommandResult> run_api_operation(webview::AppHandle app, Operation operation) {
  auto outcome = co_await app.runtime().remote(std::move(operation));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  auto& result = *outcome;
  if (!result) co_return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<typename std::remove_cvref_t<decltype(result)>::value_type>) {
    co_return std::string("null");
  } else {
    co_return page_form(*result);
  }
}

}  // namespace tarnwick::commands
