#pragma once
// An HTTPS client, as the account API (one for the whole process) and the updater (one per exchange)
// use it: libcurl easy handles over a connection pool and TLS session cache shared by the exchanges of
// one client, each exchange bounded by one total time-out, TLS verified against the roots given at
// construction, proxy taken from the environment as curl does by default.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::https {

struct HttpSettings {
  std::string base;         // the endpoint's address, from which callers make their URLs
  std::string ca_pem;       // the roots that the server's chain must lead to
  long timeout_ms = 15000;  // for the whole exchange; 0 means none
};

struct HttpRequest {
  bool post = false;
  std::string url;
  std::string body;                   // POST only; sent as application/json
  std::optional<std::string> bearer;  // the Authorization header's token
  // Downloads: redirects are followed (at most 5), and this request and every redirect may only
  // use https; anything else fails the exchange.
  bool follow_https_redirects = false;
  // When above 0, the exchange fails once less than a byte a second has come for this many seconds.
  long stall_seconds = 0;
  // When set, the body goes here piece by piece instead of into HttpReply::body; answering false
  // stops the transfer, which then fails.
  std::function<bool(std::string_view piece)> sink;
};

struct HttpReply {
  long status = 0;
  std::string body;  // as received, bytes
};

// Why an exchange failed: before the reply's head was complete (nothing usable came back), or
// while its body was being read (with curl's description).
struct HttpFailure {
  bool head_received = false;
  std::string description;
};

class HttpClient {
 public:
  // Without a shared pool the client still works, but as curl's defaults have it: no time-out.
  explicit HttpClient(HttpSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const std::string& base() const { return settings_.base; }

  // One exchange, blocking the calling thread; safe to call from several threads at once.
  std::expected<HttpReply, HttpFailure> exchange(const HttpRequest& request) const;

 private:
  struct Share;
  HttpSettings settings_;
  std::unique_ptr<Share> share_;
};

}  // namespace tarnwick::https
