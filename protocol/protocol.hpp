#pragma once
// The wire format of the local request protocol: one JSON line from the client (the envelope),
// one JSON line back (the response). Each record is described once, at the end of this file, and
// both sides read and write it by that description.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/json/record.hpp"

namespace tarnwick::request_protocol {

// The name the service is registered under with the service manager: the service's dispatcher
// starts by it, the client starts and installs the service by it.
inline constexpr const char* kServiceName = "TarnwickService";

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

// "Connect", "Disconnect" or "Status": the name the request goes by on the wire.
std::string_view request_name(const Request& request);

struct RequestEnvelope {
  std::string auth;
  Request request;
};

// Reads one request line (without its line feed). Accepts the object form with members in any
// order and unknown members skipped, and the two-element array form; refuses everything else.
// The error is the reader's own reason, for the tests that pin what is refused: the service
// answers a bad line without it and never logs it, since such a line may quote the token or the
// private key it carried. Read as it is parsed: what a line costs is bounded by its own length,
// whatever it holds.
std::expected<RequestEnvelope, std::string> parse_envelope(std::string_view line);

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

// A reply line (without its line feed) as a Response: `ok` required, the other four optional or
// null, unknown keys skipped, a key twice or trailing text refused; the error is the reader's.
std::expected<Response, std::string> parse_response(std::string_view line);

}  // namespace tarnwick::request_protocol

namespace tarnwick::json {

// A request is externally tagged by these names: Disconnect and Status have no members and go as
// their name alone, Connect as {"Connect":{"config":…,"killswitch":…}}.
template <>
struct Record<request_protocol::ConnectRequest> {
  using T = request_protocol::ConnectRequest;
  static constexpr std::string_view name = "Connect";
  static constexpr auto fields = std::tuple{field("config", &T::config), field("killswitch", &T::killswitch)};
};
template <>
struct Record<request_protocol::DisconnectRequest> {
  static constexpr std::string_view name = "Disconnect";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<request_protocol::StatusRequest> {
  static constexpr std::string_view name = "Status";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Record<request_protocol::RequestEnvelope> {
  using T = request_protocol::RequestEnvelope;
  static constexpr std::string_view name = "RequestEnvelope";
  static constexpr auto fields = std::tuple{field("auth", &T::auth), field("request", &T::request)};
};

template <>
struct Record<request_protocol::Response> {
  using T = request_protocol::Response;
  static constexpr std::string_view name = "Response";
  static constexpr auto fields =
      std::tuple{field("ok", &T::ok), field("error", &T::error), field("connected", &T::connected),
                 field("rx", &T::rx), field("tx", &T::tx)};
};

}  // namespace tarnwick::json
