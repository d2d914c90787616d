#pragma once
// The wire format of the local request protocol: one JSON line from the client (the envelope),
// one JSON line back (the response).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick::ipc {

inline constexpr std::string_view kEndpointAddress = "127.0.0.1";
inline constexpr std::uint16_t kEndpointPort = 48921;

// Longest request line the service reads, its line feed not counted. A Connect line carries a
// configuration text of a few hundred bytes; 64 KiB leaves ample room while keeping what one
// connection can make the service hold small.
inline constexpr std::size_t kMaxRequestLine = 64 * 1024;

struct ConnectRequest {
  std::string config;
  bool killswitch = false;
  bool operator==(const ConnectRequest&) const = default;
};
struct DisconnectRequest {
  bool operator==(const DisconnectRequest&) const = default;
};
struct StatusRequest {
  bool operator==(const StatusRequest&) const = default;
};
using Request = std::variant<ConnectRequest, DisconnectRequest, StatusRequest>;

// "Connect", "Disconnect" or "Status".
std::string_view request_name(const Request& request);

struct IpcEnvelope {
  std::string auth;
  Request request;
};

// Reads one request line (without its line feed). Accepts the object form with members in any
// order and unknown members skipped, and the two-element array form; refuses everything else.
// The error is the reader's own reason, meant for diagnostics only.
std::expected<IpcEnvelope, std::string> parse_envelope(std::string_view line);

// The client's request line: the compact JSON of the envelope, `auth` first and `request`
// second, followed by a line feed. Fails, with the writer's reason, when a text is not valid UTF-8.
std::expected<std::string, std::string> write_request_line(std::string_view auth, const Request& request);

struct Response {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<bool> connected;
  std::optional<std::uint64_t> rx;
  std::optional<std::uint64_t> tx;

  static Response success() {
    Response r;
    r.ok = true;
    return r;
  }
  static Response failure(std::string text) {
    Response r;
    r.error = std::move(text);
    return r;
  }
  static Response status(bool up, std::uint64_t rx_bytes, std::uint64_t tx_bytes) {
    Response r;
    r.ok = true;
    r.connected = up;
    r.rx = rx_bytes;
    r.tx = tx_bytes;
    return r;
  }
};

// Compact JSON of the response, members in the order ok, error, connected, rx, tx, followed by a
// line feed. Text is written as UTF-8 (invalid sequences become U+FFFD); only the quotation mark,
// the reverse solidus and control characters are escaped.
std::string write_response_line(const Response& response);

}  // namespace tarnwick::ipc
