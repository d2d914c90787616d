#pragma once
// The REST API as the client reads it: one endpoint, the operation named by `action`, every reply
// the envelope {ok, data, error{code, message}}; and the checkout page that settles a payment.
#include <optional>
#include <string>

#include "tools/dev-api/store.hpp"
#include "tools/dev-api/wireguard_peers.hpp"

namespace tarnwick::dev_api {

struct ServerSettings {
  std::string web_domain;         // host[:port] of the checkout page's address
  std::string server_public_key;  // the VPN server's WireGuard key
  std::string endpoint;           // host:port of the VPN server's UDP socket
  std::string allowed_ips;        // what the configuration routes into the tunnel
  std::string released_version;   // the newest release, offered by the default update manifest
};

struct ApiRequest {
  std::string method;  // "GET" or "POST"
  std::string action;  // the query parameter, possibly empty
  std::string body;
  std::string authorization;  // the header's value, possibly empty
};

struct ApiReply {
  int status = 200;
  std::string body;
  std::string code;  // the error's code, empty on success (for the log)
};

class Routes {
 public:
  Routes(Store& store, const WireguardPeers& peers, ServerSettings settings)
      : store_(store), peers_(peers), settings_(std::move(settings)) {}

  // One API exchange; never throws, whatever the request holds.
  ApiReply handle(const ApiRequest& request) const;
  // The update manifest: the one a test published (its text), else one that offers nothing newer
  // than `released_version`.
  ApiReply update_manifest(const std::optional<std::string>& published) const;
  // The checkout page for `reference` (GET), and its payment (POST): HTML.
  ApiReply checkout_page(const std::string& reference, bool pay) const;

 private:
  ApiReply dispatch(const ApiRequest& request) const;
  Store& store_;
  const WireguardPeers& peers_;
  ServerSettings settings_;
};

// The `data` of an envelope: the account as the client's User record reads it (compact JSON).
std::string user_json(const Account& account);

}  // namespace tarnwick::dev_api
