// Task commands run side by side and never hold up the inline ones: a slow connection to the
// service in this process's own network, while the page polls the counters and reads a switch.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/commands/dispatcher.hpp"
#include "client/commands/settings.hpp"
#include "protocol/protocol.hpp"
#include "tests/client/api/support.hpp"
#include "tests/client/commands/app_fixture.hpp"
#include "tests/support/network_environment.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/wait.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using tarnwick::commands::invoke_handler;
using tarnwick::test::rejected;
using tarnwick::test::resolved;

namespace {

// Registered during static initialisation, so the private network is set up before any test runs;
// each test still asserts PrivateNetwork::ready() before it relies on it.
const ::testing::Environment* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new tarnwick::test::PrivateNetwork);

// The service's port, one thread per connection: Status is answered at once, Connect only once
// the test releases it. Probes that send nothing are closed.
class SlowConnectService {
 public:
  // Binds the protocol's endpoint port on loopback only. If bind or listen fails, listener_ stays
  // -1, ok() reports false and no acceptor thread is started.
  SlowConnectService() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(tarnwick::request_protocol::kEndpointPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 32) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    // The acceptor starts only after the socket is listening, so accept_loop never sees a
    // half-made listener.
    acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
  }
  // Teardown order matters. Releasing first wakes any serve thread parked on a Connect. Resetting
  // acceptor_ stops and joins it, so nothing appends to connections_ afterwards. The lock is
  // dropped before clear(), which joins each thread; joining while holding mutex_ could deadlock
  // with a serve thread waiting for it.
  ~SlowConnectService() {
    release_connect();
    acceptor_ = {};
    {
      std::lock_guard lock(mutex_);
      for (auto& t : connections_) t.request_stop();
    }
    connections_.clear();
    if (listener_ >= 0) ::close(listener_);
  }
  bool ok() const { return listener_ >= 0; }
  // Because serve's wait checks released_ as its predicate, a Connect that arrives after release
  // is answered at once.
  void release_connect() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }
  // Returns a copy taken under the lock, so the test can read it while serve threads append.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits briefly for the listener to become readable before each accept, so a stop request is
  // noticed between waits instead of being stuck in accept.
  void accept_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (!tarnwick::test_support::readable(listener_, 50)) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      // Each connection has its own thread. The fd is closed on every return path out of serve.
      connections_.emplace_back([this, fd](std::stop_token s) {
        serve(fd, s);
        ::close(fd);
      });
    }
  }
  // Reads one byte at a time up to the first newline. A read returning anything but 1 means the
  // peer left without sending a line; nothing is recorded and no reply is sent.
  void serve(int fd, std::stop_token stop) {
    std::string line;
    char c = 0;
    while (!stop.stop_requested() && line.find('\n') == std::string::npos) {
      if (!tarnwick::test_support::readable(fd, 50)) continue;
      if (::read(fd, &c, 1) != 1) return;  // a probe: connected and went
      line += c;
    }
    // Drops the newline before parsing. An envelope that does not parse gets no reply.
    const auto envelope = tarnwick::request_protocol::parse_envelope(line.substr(0, line.size() - 1));
    if (!envelope) return;
    // Every request except Connect gets this status. The test's expected vpn_stats answer
    // (rx_bytes 10, tx_bytes 20, connected true) comes from it.
    tarnwick::request_protocol::Response response =
        tarnwick::request_protocol::Response::status(true, 10, 20);
    {
      std::unique_lock lock(mutex_);
      requests_.push_back(std::string(tarnwick::request_protocol::request_name(envelope->request)));
      if (const auto* connect = std::get_if<tarnwick::request_protocol::ConnectRequest>(&envelope->request)) {
        requests_.back() += connect->killswitch ? " killswitch" : " open";
        requests_.back() += " " + connect->config;
        // wait_for releases mutex_ while parked, so Status requests on other connections are still
        // recorded and answered during the hold.
        released_cv_.wait_for(lock, 60s, [&] { return released_ || stop.stop_requested(); });
        response = tarnwick::request_protocol::Response::success();
      }
    }
    // Written after the lock is dropped.
    const std::string reply = tarnwick::request_protocol::write_response_line(response);
    (void)!::write(fd, reply.data(), reply.size());
  }

  int listener_ = -1;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<std::string> requests_;
  // Guarded by mutex_, like requests_ and released_.
  std::vector<std::jthread> connections_;
  std::jthread acceptor_;
};

// The ApiTest base supplies profile, server and pki. The application's state is given the API
// client, the settings and the places before any command runs.
class Concurrency : public ::testing::Test, public tarnwick::test::ApiTest {
 protected:
  Concurrency() : no_tools("tw-no-tools") {
    auto places = profile.places();
    places.system32 = no_tools.path();
    places.program_data = profile.root() / "programdata";
    app.app.state().manage(tarnwick::api::ApiClientTestAccess::make(places, server.base(), pki.ca_pem));
    app.app.state().manage(tarnwick::commands::AppSettings{places});
    app.app.state().manage(places);
  }
  tarnwick::test_support::TempDir no_tools;  // no sc and no icacls: the fake service is all there is
  // Declared before app, so app and its runtime are destroyed first, while the service is still
  // up.
  SlowConnectService service;
  tarnwick::test::TestApp app;
};

TEST_F(Concurrency, StatsAndSwitchesAnswerWhileAConnectionWaits) {
  ASSERT_TRUE(tarnwick::test::PrivateNetwork::ready());
  ASSERT_TRUE(service.ok());
  // The configuration vpn_connect fetches; the test expects it verbatim in the service's Connect
  // line.
  server.answer(200, R"({"ok":true,"data":{"config":"[Interface]\nPrivateKey = k\n","filename":"tw.conf"}})");
  // wait(0s) requires killswitch_set to have answered during the invoke itself.
  ASSERT_EQ(app.invoke(invoke_handler, "killswitch_set", {{"enabled", true}}).wait(0s), resolved("true"));

  auto connect = app.invoke(invoke_handler, "vpn_connect");
  ASSERT_TRUE(connect.handled);
  // Once a Connect is recorded, the service is holding the connection.
  ASSERT_TRUE(tarnwick::test_support::eventually(
      [&] {
        for (const auto& r : service.requests())
          if (r.rfind("Connect", 0) == 0) return true;
        return false;
      },
      20s));
  EXPECT_EQ(service.requests().back(), "Connect killswitch [Interface]\nPrivateKey = k\n");

  // The connection is held by the service; the page keeps polling and reading its switches.
  auto tray = app.invoke(invoke_handler, "tray_status");
  // Answered within invoke, while the Connect is still held.
  EXPECT_TRUE(tray.answered()) << "an inline command does not wait for the connection";
  EXPECT_EQ(tray.wait(0s), resolved("true"));
  auto first = app.invoke(invoke_handler, "vpn_stats");
  auto second = app.invoke(invoke_handler, "vpn_stats");
  auto status = app.invoke(invoke_handler, "vpn_status");
  const auto stats = resolved(R"({"rx_bytes":10,"tx_bytes":20,"connected":true,"error":null})");
  EXPECT_EQ(first.wait(20s), stats);
  EXPECT_EQ(second.wait(20s), stats);
  EXPECT_EQ(status.wait(20s), resolved("true")) << "vpn_status and vpn_stats are two commands";
  // Still held, because release_connect has not been called yet.
  EXPECT_FALSE(connect.answered());

  service.release_connect();
  EXPECT_EQ(connect.wait(30s), resolved("null"));
  // Exactly one request reached the API server during the whole test.
  EXPECT_EQ(server.requests().size(), 1u) << "the configuration was fetched once";
}

// A missing argument still produces a handled call. The rejection arrives through the answer, and
// neither the API nor the service receives a request.
TEST_F(Concurrency, ArgumentErrorsOfTasksComeFromTheTask) {
  ASSERT_TRUE(tarnwick::test::PrivateNetwork::ready());
  auto login = app.invoke(invoke_handler, "api_login", {{"email", "a@b"}});
  EXPECT_TRUE(login.handled);
  EXPECT_EQ(login.wait(20s), rejected("invalid args `password` for command `api_login`: command api_login "
                                      "missing required key password"));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
