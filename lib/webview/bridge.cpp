/*
 * Makes a window's bridge key and the script that holds it, then reads what that script posts and
 * writes what it reads back. A posted text becomes a CallMessage, whose key the caller compares
 * with the window's own. A reply is either an answer text from reply_text or a ticket from
 * ticket_text. The ticket's answer later goes to the page's settle function, whose body
 * settle_call_body gives.
 */
#include "lib/webview/bridge.hpp"

#include <array>
#include <cstddef>

#include "platform/random/random.hpp"

namespace tarnwick::webview {

// Sixteen random bytes become thirty-two characters, each byte as two digits with the high half
// first; a failing random source fails the key with its own text.
std::expected<std::string, std::string> new_bridge_key() {
  std::array<std::byte, 16> bytes;
  if (auto filled = platform::random_bytes(bytes); !filled) return std::unexpected(filled.error());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key;
  for (const std::byte b : bytes) {
    // For the byte 0xa7, 0xa7 >> 4 is 10, giving 'a', and 0xa7 & 0xf is 7, giving '7'.
    key += kDigits[std::to_integer<unsigned>(b) >> 4];
    key += kDigits[std::to_integer<unsigned>(b) & 0xf];
  }
  return key;
}

// The key is placed between single quotes in the script as it stands, so it must hold no quote or
// backslash; the hexadecimal keys of new_bridge_key hold none. A second run in the same document
// leaves the first bridge in place.
std::string bridge_script(std::string_view key) {
  // The object is frozen and not writable, so the page cannot swap the invoke operation for
  // another; an argument that JSON cannot carry fails the call instead of posting half of it.
  // The key lives only in this closure: a frame of another origin cannot reach it. A call answered
  // later waits on its ticket; its answer may come before the ticket itself.
  return std::string(R"JS((function () {
  'use strict';
  if (window.__BRIDGE__) return;
  var key = ')JS") +
         std::string(key) + R"JS(';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[')JS" +
         std::string(kBridgeChannel) + R"JS('];
  var waiting = new Map();
  var early = new Map();
  function settle(text, resolve, reject) {
    var answer = JSON.parse(text);
    if (answer.ok) resolve(answer.value);
    else reject(answer.error);
  }
  function settleLater(ticket, text) {
    var call = waiting.get(ticket);
    if (!call) {
      early.set(ticket, text);
      return;
    }
    waiting.delete(ticket);
    settle(text, call.resolve, call.reject);
  }
  function awaitTicket(ticket, resolve, reject) {
    if (early.has(ticket)) {
      var text = early.get(ticket);
      early.delete(ticket);
      settle(text, resolve, reject);
    } else {
      waiting.set(ticket, { resolve: resolve, reject: reject });
    }
  }
  function invoke(name, args) {
    if (!channel) return Promise.reject('bridge unavailable');
    var message;
    try {
      message = JSON.stringify({ key: key, name: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(message).then(function (text) {
      return new Promise(function (resolve, reject) {
        var answer = JSON.parse(text);
        if (typeof answer.later === 'string') awaitTicket(answer.later, resolve, reject);
        else settle(text, resolve, reject);
      });
    });
  }
  var core = Object.freeze({ invoke: invoke });
  Object.defineProperty(window, '__BRIDGE__', {
    value: Object.freeze({ core: core }), writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, ')JS" +
         std::string(kBridgeSettle) + R"JS(', {
    value: settleLater, writable: false, configurable: false, enumerable: false
  });
})();
)JS";
}

std::expected<CallMessage, std::string> read_call_message(std::string_view text) {
  // Parsing with exceptions off gives a discarded value for text that is not JSON, so bad input
  // ends up as an error rather than a throw.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object())
    return std::unexpected(std::string("invalid invoke message"));
  auto name = message.find("name");
  if (name == message.end() || !name->is_string())
    return std::unexpected(std::string("invalid invoke message"));
  CallMessage call;
  call.name = name->get<std::string>();
  // A message with no args keeps the empty object; args of any other kind are passed on as they
  // are.
  if (auto args = message.find("args"); args != message.end()) call.args = std::move(*args);
  // A key that is absent or not a string stays "", which no window's key matches.
  if (auto key = message.find("key"); key != message.end() && key->is_string())
    call.key = key->get<std::string>();
  return call;
}

std::string reply_text(bool ok, const std::string& payload) {
  nlohmann::json answer = nlohmann::json::object();
  if (ok) {
    nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
    // A success payload that is not JSON becomes a failure that quotes it, so the page still gets
    // a settled promise. The failure branch never recurses, so this goes one level at most.
    if (value.is_discarded()) return reply_text(false, "invalid command result: " + payload);
    answer["ok"] = true;
    answer["value"] = std::move(value);
  } else {
    answer["ok"] = false;
    answer["error"] = payload;
  }
  // The replace handler writes invalid UTF-8 in an error text as a replacement character instead
  // of throwing.
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ticket_text(std::uint64_t ticket) {
  // The ticket goes as a decimal string because the script tells a ticket by typeof answer.later
  // === 'string': ticket 7 gives {"later":"7"}.
  return nlohmann::json{{"later", std::to_string(ticket)}}.dump();
}

std::string settle_call_body() {
  // A document with no settle function, such as one that never got the bridge script, does
  // nothing.
  return "const settle = window['" + std::string(kBridgeSettle) + "']; if (settle) settle(ticket, text);";
}

std::string not_allowed_text(std::string_view command) {
  std::string text = "Command ";
  text.append(command).append(" not allowed by ACL");
  return text;
}

}  // namespace tarnwick::webview
