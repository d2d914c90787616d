#pragma once
// The page's command channel: the script that gives a window's top document the global bridge
// object `window.__BRIDGE__.core.invoke(name, args)`, the message it posts, and the reply it reads
// back: the answer itself, or a ticket under which the answer comes later through the script's
// settle function (lib/webview/page_replies.hpp).
//
// The channel itself is there in every frame of the view, and WebKitGTK does not say which frame
// posted a message. So each window has a random key that only the script of its top frame holds
// and sends along: a message without it came from some other frame, and is refused.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick::webview {

// The script message handler's name, as the bridge script posts to it.
inline constexpr std::string_view kBridgeChannel = "__tarnwick_invoke";

// A new window's key: 32 lower-case hexadecimal characters from the system's random source.
std::expected<std::string, std::string> new_bridge_key();

// The global function of the top frame's bridge that settles a call answered after its message's
// handling (lib/webview/page_replies.hpp): (ticket, reply text).
inline constexpr std::string_view kBridgeSettle = "__tarnwick_settle";

// The user script injected at document start into the top frame of the window with `key`.
std::string bridge_script(std::string_view key);

struct CallMessage {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  std::string key;  // "" when the message carried none
};
// Reads the text the bridge script posts: {"key": string, "name": string, "args": any}.
std::expected<CallMessage, std::string> read_call_message(std::string_view text);

// The text the bridge script turns into a settled promise: a success carries `payload` (one JSON
// text; a text that is not JSON becomes a failure), a failure the error text as a JSON string.
std::string reply_text(bool ok, const std::string& payload);

// The reply text that tells the bridge its call will be answered later, by `ticket`.
std::string ticket_text(std::uint64_t ticket);
// The body of the function run in the page, with the arguments `ticket` and `text`, that settles
// a call answered later.
std::string settle_call_body();

// The framework's text for a call that the permission set or the origin refuses.
std::string not_allowed_text(std::string_view command);

}  // namespace tarnwick::webview
