/*
 * Follows requests from the ApiClient to the recording test server and back. The tests check the
 * headers that go out, how the reply envelope and its ok decide the result, and how bad text,
 * stalls, unreachable or untrusted servers are reported. They also check that a proxy from the
 * environment is used. Most cases go through me(), which queues an answer and reduces the outcome
 * to "ok " plus the user written out, or to the error text. ConnectProxy is a small relay whose
 * own thread serves one tunnel at a time and records each CONNECT request line.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "client/api/token_store.hpp"
#include "lib/json/reader.hpp"
#include "tests/client/api/support.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/wait.hpp"

namespace api = tarnwick::api;
namespace json = tarnwick::json;
using tarnwick::test::ApiTest;
using tarnwick::test::Server;

namespace {

// The user as the server sends it, with only the required keys.
const std::string kUser =
    R"({"id":1,"name":"n","email":"e","email_verified":true,"subscription":"active","has_vpn_access":true,"has_config":false})";
// The same user as the client writes it back, with the optional keys as null.
const std::string kUserPage =
    R"({"id":1,"name":"n","email":"e","email_verified":true,"subscription":"active","subscription_end":null,"billing_provider":null,"has_vpn_access":true,"has_config":false,"wg_ip":null,"created_at":null})";
const std::string kMe = R"({"user":)" + kUser + "}";

class RequestPath : public ::testing::Test, public ApiTest {
 protected:
  // The type parameter lets a case send a body under a content type other than JSON.
  std::string me(int status, const std::string& body, const std::string& type = "application/json") {
    server.answer(status, body, type);
    auto user = client.me();
    return user ? "ok " + json::write(*user) : user.error();
  }
};

// Status codes are never judged; the envelope and its `ok` alone decide.
TEST_F(RequestPath, EnvelopeRules) {
  // The status never changes the verdict, but it appears with its reason phrase in the error text.
  // A 500 carrying a valid envelope still succeeds, a byte-order mark or trailing markup spoils
  // the reply, and surrounding white space is allowed. The expected columns of the positional
  // cases are computed from kMe's length, so they follow any change to kMe.
  struct Case {
    int status;
    std::string body, result;
  } cases[] = {
      {500, R"({"ok":true,"data":)" + kMe + "}", "ok " + kUserPage},
      {200, R"({"ok":false,"error":{"code":"AUTH","message":"Session invalide"}})", "Session invalide"},
      {401, R"({"ok":false,"error":{"code":"AUTH","message":""},"data":null})", ""},
      {200, R"({"ok":false})", "erreur inconnue"},
      {200, R"({"ok":false,"error":null})", "erreur inconnue"},
      {200, R"({"ok":false,"error":["C","par position"]})", "par position"},
      {200, R"({"ok":false,"error":{"code":"C"}})",
       "réponse invalide (200 OK) : missing field `message` at line 1 column 32"},
      {200, R"({"ok":true})", "réponse vide"},
      {200, R"({"ok":true,"data":null})", "réponse vide"},
      {200, R"({"data":null})", "réponse invalide (200 OK) : missing field `ok` at line 1 column 13"},
      {200, R"({"ok":"true"})",
       "réponse invalide (200 OK) : invalid type: string \"true\", expected a boolean at line 1 column 12"},
      {403, R"({"ok":1})",
       "réponse invalide (403 Forbidden) : invalid type: integer `1`, expected a boolean at line 1 column 7"},
      {200, R"({"ok":true,"ok":true})",
       "réponse invalide (200 OK) : duplicate field `ok` at line 1 column 15"},
      {200, R"({"ok":false,"data":null,"data":null})",
       "réponse invalide (200 OK) : duplicate field `data` at line 1 column 30"},
      {200, R"({"ok":false,"error":null,"error":null})",
       "réponse invalide (200 OK) : duplicate field `error` at line 1 column 32"},
      {200, R"({"debug":{"trace":[1,2,{"a":null}]},"ok":true,"Data":5,"data":)" + kMe + R"(,"t":1.5})",
       "ok " + kUserPage},
      {200, R"({"ok":true,"data":)" + kMe + "}\n<!-- served by cache -->",
       "réponse invalide (200 OK) : trailing characters at line 2 column 1"},
      {200,
       " \t\r\n"
       R"({"ok":true,"data":)" +
           kMe + "} \r\n\t",
       "ok " + kUserPage},
      {200,
       "\xEF\xBB\xBF"
       R"({"ok":true,"data":)" +
           kMe + "}",
       "réponse invalide (200 OK) : expected value at line 1 column 1"},
      {502, "<html><body><h1>502 Bad Gateway</h1></body></html>",
       "réponse invalide (502 Bad Gateway) : expected value at line 1 column 1"},
      {200, "", "réponse invalide (200 OK) : EOF while parsing a value at line 1 column 0"},
      {599, "",
       "réponse invalide (599 <unknown status code>) : EOF while parsing a value at line 1 column 0"},
      {200, "[true," + kMe + ",null]", "ok " + kUserPage},
      {200, "[true," + kMe + "]",
       "réponse invalide (200 OK) : invalid length 2, expected struct Envelope with 3 elements at line 1 "
       "column " +
           std::to_string(6 + kMe.size() + 1)},
      {200, "[true," + kMe + ",null,null]",
       "réponse invalide (200 OK) : trailing characters at line 1 column " +
           std::to_string(7 + kMe.size() + 6)},
      // A payload that breaks its record spoils the reply even when the server reports a failure.
      {200, R"({"ok":false,"data":{"user":null},"error":{"code":"X","message":"hidden"}})",
       "réponse invalide (200 OK) : invalid type: null, expected struct User at line 1 column 31"},
  };
  for (const auto& c : cases) {
    // Only the 502 case is served as text/html, to match its HTML body.
    EXPECT_EQ(me(c.status, c.body, c.status == 502 ? "text/html" : "application/json"), c.result)
        << c.status << " " << c.body;
  }
}

TEST_F(RequestPath, InvalidUtf8BecomesReplacementCharacters) {
  std::string user = kUser;
  // Swaps the name value "n", three characters with its quotes, for one that carries two invalid
  // bytes; each byte comes back as its own replacement character.
  user.replace(user.find(R"("n")"), 3, "\"n\xFF\xC3\"");
  EXPECT_EQ(
      me(200, R"({"ok":true,"data":{"user":)" + user + "}}"),
      "ok " + std::string(kUserPage).replace(kUserPage.find(R"("n")"), 3, "\"n\xEF\xBF\xBD\xEF\xBF\xBD\""));
}

TEST_F(RequestPath, TokenGoesWithEveryRequestWhenStored) {
  // The first request goes out before any token is stored, so it must carry no authorization
  // header.
  me(200, R"({"ok":false})");
  ASSERT_TRUE(api::save_auth_token(profile.places(), "tok/+=.\t~\xC3\xA9"));
  me(200, R"({"ok":false})");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].has("authorization"));
  // The stored token is sent byte for byte, its tab and non-ASCII bytes included.
  EXPECT_EQ(requests[1].header("authorization"), "Bearer tok/+=.\t~\xC3\xA9");
  for (const auto& r : requests) {
    // Every request asks for any type and sends neither a user agent nor a cookie.
    EXPECT_EQ(r.header("accept"), "*/*");
    EXPECT_FALSE(r.has("user-agent"));
    EXPECT_FALSE(r.has("cookie"));
  }
}

TEST_F(RequestPath, TokenThatCannotBeAHeaderIsNotSent) {
  // Each token holds a byte that cannot appear in a header value: a line break, a carriage return,
  // NUL, DEL or another control byte.
  const std::string bad_tokens[] = {"a\nInjected: 1", "a\rb", std::string("a\0b", 3), "a\x7f", "a\x1f"};
  for (const std::string& bad : bad_tokens) {
    ASSERT_TRUE(api::save_auth_token(profile.places(), bad));
    // Each such token ends in NETWORK_ERROR, and the server records none of these requests.
    EXPECT_EQ(me(200, R"({"ok":true,"data":)" + kMe + "}"), "NETWORK_ERROR");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RequestPath, ConnectionsAreReusedAcrossRequests) {
  me(200, R"({"ok":false})");
  me(200, R"({"ok":false})");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both requests come from the same client port, so a single connection carried them.
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
}

TEST_F(RequestPath, NoServerOrAnUntrustedOneIsANetworkError) {
  // A port nobody listens on.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding with port 0 lets the system pick a free loopback port, which getsockname then reads
  // back before the socket is closed.
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  close(probe);
  // The client trusts the test CA and aims at the freed port, so the missing listener is the only
  // cause of the failure.
  auto closed = api::ApiClientTestAccess::make(
      profile.places(), "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/v1/index.php",
      pki.ca_pem);
  EXPECT_EQ(closed.me().error(), "NETWORK_ERROR");

  // A server whose chain leads to a CA the client does not hold.
  tarnwick::test::Pki other(profile.root() / "other");
  // A separate Pki makes a CA unrelated to the server's chain, so the handshake fails and the
  // server records no request.
  auto untrusting = api::ApiClientTestAccess::make(profile.places(), server.base(), other.ca_pem);
  server.answer(200, R"({"ok":true,"data":)" + kMe + "}");
  EXPECT_EQ(untrusting.me().error(), "NETWORK_ERROR");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RequestPath, SilentServerIsANetworkErrorAfterTheLimit) {
  auto impatient = api::ApiClientTestAccess::make(profile.places(), server.base(), pki.ca_pem, 700);
  // stall_head makes the server take the request but never send the reply's head.
  server.set_mode(Server::Mode::stall_head);
  EXPECT_EQ(impatient.me().error(), "NETWORK_ERROR");
  EXPECT_EQ(server.requests().size(), 1u);  // it did arrive; only the answer never came
}

TEST_F(RequestPath, StalledBodyIsUnreadable) {
  auto impatient = api::ApiClientTestAccess::make(profile.places(), server.base(), pki.ca_pem, 700);
  server.answer(200, R"({"ok":true,)");
  // The body starts and never ends, so the read runs out of time, and the error carries that cause
  // after "réponse illisible : ".
  server.set_mode(Server::Mode::stall_body);
  const std::string error = impatient.me().error();
  EXPECT_TRUE(error.starts_with("réponse illisible : ")) << error;
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
}

// A minimal HTTP CONNECT proxy on loopback: it records each target and relays the bytes.
class ConnectProxy {
 public:
  // Binds a loopback listener on a free port and starts the accept loop on its own thread, so
  // port() is usable as soon as construction ends.
  ConnectProxy() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 8);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~ConnectProxy() {
    // The stop is requested before joining, so serve and relay leave their polling loops; the
    // listener is closed only after the thread is done.
    thread_.request_stop();
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  // Returns a copy taken under the lock, because the serving thread appends to targets_ at the
  // same time.
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      // Waits for a connection in short slices so that a stop request is noticed between
      // connections.
      if (!tarnwick::test_support::readable(listener_, 50)) continue;
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      // The head is read one byte at a time up to the blank line, so no byte that belongs to the
      // tunnel is consumed here.
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && read(client, &c, 1) == 1) head += c;
      const std::string target = head.substr(8, head.find(' ', 8) - 8);  // after "CONNECT "
      {
        std::lock_guard lock(mutex_);
        // The whole request line is recorded, and that is what the proxy check compares.
        targets_.push_back(head.substr(0, head.find("\r\n")));
      }
      // Only the port after the last colon is used; the upstream host is always loopback.
      const int port = std::stoi(target.substr(target.rfind(':') + 1));
      const int upstream = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      // The 200 reply opens the tunnel only when the upstream connects; otherwise the client is
      // closed with no answer.
      if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
        (void)!write(client, ok, sizeof ok - 1);
        relay(client, upstream, stop);
      }
      close(upstream);
      close(client);
    }
  }
  // Copies whichever side is readable to the other until a side closes or fails, a write comes up
  // short, or a stop is requested.
  static void relay(int a, int b, const std::stop_token& stop) {
    char buffer[16384];
    while (!stop.stop_requested()) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t got = read(p[i].fd, buffer, sizeof buffer);
        if (got <= 0 || write(p[1 - i].fd, buffer, static_cast<size_t>(got)) != got) return;
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::jthread thread_;
  // Guards targets_, which serve appends to and targets() reads.
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

TEST_F(RequestPath, ProxyFromTheEnvironmentIsUsedUnlessNoProxyNamesTheHost) {
  ConnectProxy proxy;
  const std::string ok = R"({"ok":true,"data":)" + kMe + "}";
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Each of the three variable names must route the request through the proxy.
  for (const char* variable : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY"}) {
    const tarnwick::test_support::ScopedEnv via_proxy(variable, proxy_url);
    // Each client keeps its connection open: a fresh client so the proxy sees a new tunnel.
    auto fresh = api::ApiClientTestAccess::make(profile.places(), server.base(), pki.ca_pem);
    server.answer(200, ok);
    EXPECT_TRUE(fresh.me()) << variable;
  }
  auto targets = proxy.targets();
  ASSERT_EQ(targets.size(), 3u);
  // The proxy is asked for the server's own loopback address and port.
  EXPECT_EQ(targets[0], "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1");

  const tarnwick::test_support::ScopedEnv via_proxy("HTTPS_PROXY", proxy_url);
  // NO_PROXY naming the server's host makes the client connect directly, so the proxy's count
  // stays at three.
  const tarnwick::test_support::ScopedEnv except_here("NO_PROXY", "127.0.0.1");
  auto bypass = api::ApiClientTestAccess::make(profile.places(), server.base(), pki.ca_pem);
  EXPECT_TRUE(bypass.me());
  EXPECT_EQ(proxy.targets().size(), 3u);
}

}  // namespace
