#include "lib/webview/bridge.hpp"

namespace tarnwick::webview {

const std::string& bridge_script() {
  // The object is frozen and not writable, so the page cannot swap the invoke operation for
  // another; an argument that JSON cannot carry fails the call instead of posting half of it.
  static const std::string script = std::string(R"JS((function () {
  'use strict';
  if (window.__BRIDGE__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[')JS") +
                                    std::string(kBridgeChannel) + R"JS('];
  function invoke(name, args) {
    if (!channel) return Promise.reject('bridge unavailable');
    var message;
    try {
      message = JSON.stringify({ name: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(message).then(function (text) {
      var answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
  var core = Object.freeze({ invoke: invoke });
  Object.defineProperty(window, '__BRIDGE__', {
    value: Object.freeze({ core: core }), writable: false, configurable: false, enumerable: false
  });
})();
)JS";
  return script;
}

std::expected<CallMessage, std::string> read_call_message(std::string_view text) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object())
    return std::unexpected(std::string("invalid invoke message"));
  auto name = message.find("name");
  if (name == message.end() || !name->is_string())
    return std::unexpected(std::string("invalid invoke message"));
  CallMessage call;
  call.name = name->get<std::string>();
  if (auto args = message.find("args"); args != message.end()) call.args = std::move(*args);
  return call;
}

std::string reply_text(bool ok, const std::string& payload) {
  nlohmann::json answer = nlohmann::json::object();
  if (ok) {
    nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
    if (value.is_discarded()) return reply_text(false, "invalid command result: " + payload);
    answer["ok"] = true;
    answer["value"] = std::move(value);
  } else {
    answer["ok"] = false;
    answer["error"] = payload;
  }
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string not_allowed_text(std::string_view command) {
  std::string text = "Command ";
  text.append(command).append(" not allowed by ACL");
  return text;
}

}  // namespace tarnwick::webview
