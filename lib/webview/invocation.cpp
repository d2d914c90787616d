/*
 * Reads typed arguments from an invocation's args and builds the error texts the framework answers
 * failed calls with. Each reader first finds the member, which needs args to be an object that
 * holds the key. It then checks the member's kind. A wrong kind is reported with what the value
 * actually was.
 */
#include "lib/webview/invocation.hpp"

namespace tarnwick::webview {
namespace {

// Scalars are named with their JSON type and text: true gives "boolean true", 3 gives "number 3",
// "x" gives string "x". Arrays and objects are named only by their kind.
std::string kind_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return std::string(value.type_name()) + " " + value.dump();
    case nlohmann::json::value_t::string: return "string " + value.dump();
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    default: return "a value";
  }
}

// For the key "title" on the command "set", this gives "invalid args `title` for command `set`: "
// followed by the cause.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(cause);
  return text;
}

// The member under `key`, or the argument error for a missing key.
std::expected<const nlohmann::json*, std::string> member(const Invocation& call, std::string_view key) {
  // Args that are not an object, such as null or an array, are reported as a missing key.
  if (call.args.is_object()) {
    auto it = call.args.find(key);
    if (it != call.args.end()) return &*it;
  }
  return std::unexpected(
      invalid_args(key, call.name, "command " + call.name + " missing required key " + std::string(key)));
}

}  // namespace

std::expected<std::string, std::string> string_arg(const Invocation& call, std::string_view key) {
  auto value = member(call, key);
  if (!value) return std::unexpected(value.error());
  // A present key whose value is null is reported as "got null", not as missing.
  if (!(*value)->is_string()) {
    return std::unexpected(invalid_args(key, call.name, "expected a string, got " + kind_name(**value)));
  }
  return (*value)->get<std::string>();
}

std::expected<bool, std::string> bool_arg(const Invocation& call, std::string_view key) {
  auto value = member(call, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_boolean()) {
    return std::unexpected(invalid_args(key, call.name, "expected a boolean, got " + kind_name(**value)));
  }
  return (*value)->get<bool>();
}

std::string state_missing_text(std::string_view key, std::string_view command) {
  std::string text = "state not managed for field `";
  text.append(key).append("` on command `").append(command).append("`");
  return text;
}

// Used for a call whose name matches no command.
std::string not_found_text(std::string_view command) {
  std::string text = "Command ";
  text.append(command).append(" not found");
  return text;
}

}  // namespace tarnwick::webview
