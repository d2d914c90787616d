#pragma once
// What the API tests share: a private profile (APPDATA and the data-protection key in a temporary
// folder), a test CA with a server certificate for 127.0.0.1, a real local HTTPS server that
// records each request and answers as told, and clients pointed at it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/api/api.hpp"
#include "platform/paths/paths.hpp"
#include "tests/support/scratch.hpp"

namespace httplib {
class SSLServer;
struct Response;
}  // namespace httplib

namespace tarnwick::api {

// The test-only way to aim a client at another endpoint, with other roots and time-out.
struct ApiClientTestAccess {
  static ApiClient make(platform::Places places, std::string base, std::string ca_pem,
                        long timeout_ms = 15000) {
    return ApiClient(std::move(places), https::HttpSettings{std::move(base), std::move(ca_pem), timeout_ms});
  }
};

}  // namespace tarnwick::api

namespace tarnwick::test {

// A temporary folder that holds APPDATA, the user's data, configuration and cache folders and the
// users folder where the request token goes, named by places() (this program's own otherwise),
// with every proxy variable removed for the HTTPS client, which reads them itself; all restored
// and deleted afterwards.
class Profile {
 public:
  Profile();
  ~Profile();
  const std::filesystem::path& root() const { return root_; }
  const platform::Places& places() const { return places_; }
  // The places with another data folder: another user's key.
  platform::Places places_with_data(const std::filesystem::path& data_home) const;
  std::filesystem::path tarnwick_dir() const { return root_ / "appdata" / "Tarnwick"; }
  std::filesystem::path token_file() const { return tarnwick_dir() / "auth_token"; }
  // `plain` protected under another user's key, as a file copied from another account holds it.
  std::string blob_of_another_user(const std::string& plain) const;

 private:
  std::filesystem::path root_;
  platform::Places places_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// A CA and a certificate for 127.0.0.1 / localhost that it signed, as PEM files in `dir`.
struct Pki {
  explicit Pki(const std::filesystem::path& dir);
  std::string ca_pem;
  std::filesystem::path cert_file, key_file;
};

struct Recorded {
  std::string method, action, body, remote_addr;
  int remote_port = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  bool has(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class Server {
 public:
  enum class Mode { answer, stall_head, stall_body };

  explicit Server(const Pki& pki);
  ~Server();

  void answer(int status, std::string body, std::string content_type = "application/json");
  // The answer to requests of one `action` only, in place of the common one.
  void answer_action(std::string action, int status, std::string body);
  // From now on every answer is a body of `length` spaces, made piece by piece and never held
  // whole, sent with its Content-Length or, when `chunked`, without one.
  void answer_streamed(std::uint64_t length, bool chunked);
  // How many bytes of streamed bodies the server has handed to its connections.
  std::uint64_t streamed_bytes() const { return streamed_bytes_; }
  void set_mode(Mode mode) { mode_ = mode; }
  // Lets the stalled answers go on, and every later one too.
  void release();
  std::vector<Recorded> requests();
  int port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api/v1/index.php"; }

 private:
  void wait_for_release();
  void stream(httplib::Response& res, std::uint64_t length, bool chunked);

  std::unique_ptr<httplib::SSLServer> server_;
  std::jthread thread_;
  int port_ = 0;
  std::atomic<Mode> mode_{Mode::answer};
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  int status_ = 200;
  std::string body_, content_type_;
  std::map<std::string, std::pair<int, std::string>> by_action_;
  std::optional<std::pair<std::uint64_t, bool>> streamed_;  // length, chunked
  std::atomic<std::uint64_t> streamed_bytes_{0};
  std::vector<Recorded> requests_;
};

// A profile, a PKI, a server and a client of it, for the tests of the request path.
class ApiTest {
 public:
  ApiTest()
      : pki(profile.root()),
        server(pki),
        client(api::ApiClientTestAccess::make(profile.places(), server.base(), pki.ca_pem)) {}
  Profile profile;
  Pki pki;
  Server server;
  api::ApiClient client;
};

// The user's data-protection key lives in this test's profile too.
using test_support::read_file;
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace tarnwick::test
