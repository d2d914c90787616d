#include "service/server/request_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "service/tunnel/runtime.hpp"
#include "tests/service/server/recorded_tunnel.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_folders.hpp"
#include "tests/support/service_replies.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::request_protocol;
using namespace tarnwick::service;
using namespace tarnwick::test_support;
using namespace std::chrono_literals;
using tarnwick::test_support::replies::kBusy;
using tarnwick::test_support::replies::kDown;
using tarnwick::test_support::replies::kInvalid;
using tarnwick::test_support::replies::kOk;

namespace {

int connect_to(std::uint16_t port) { return test_support::connect_loopback(port, 20); }

std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// One request on its own connection: sends `bytes`, optionally closes the sending side, and
// returns everything the server wrote before closing.
std::string round_trip(std::uint16_t port, const std::string& bytes, bool close_sending = false) {
  const int fd = connect_to(port);
  if (fd < 0) return "<no connection>";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (close_sending) ::shutdown(fd, SHUT_WR);
  auto reply = read_to_end(fd);
  ::close(fd);
  return reply;
}

class RequestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_token(kMe, kToken);
    start_server(2000ms);
  }
  void TearDown() override { stop_server(); }

  fs::path token_file(const std::string& profile) const { return test_support::token_file(root_, profile); }
  void write_token(const std::string& profile, const std::string& content) {
    test_support::write_token(root_, profile, content);
  }

  void start_server(std::chrono::milliseconds read_timeout, std::size_t max_connections = 1024,
                    std::size_t max_per_user = 64) {
    engine_ = std::make_shared<RecordingEngine>();
    ServerSettings settings;
    settings.max_connections = max_connections;
    settings.max_connections_per_user = max_per_user;
    settings.port = 0;
    settings.read_timeout = read_timeout;
    std::promise<std::uint16_t> bound;
    settings.on_listening = [&bound](std::uint16_t port) { bound.set_value(port); };
    server_.reset();
    keeper_ = std::make_unique<TunnelKeeper>(recorded_by(engine_), folders_.places(), folders_.log(),
                                             runtime_, clock_);
    server_ = std::make_unique<RequestServer>(*keeper_, std::move(settings));
    stop_ = std::make_unique<StopSignal>();
    thread_ = std::jthread([this] { (void)server_->run(*stop_); });
    port_ = bound.get_future().get();
  }

  // A fixture that skipped before its set-up has no server to stop.
  void stop_server() {
    if (!stop_) return;
    stop_->set();
    if (thread_.joinable()) thread_.join();
  }

  std::string log() const { return folders_.service_log(); }

  // One request on a connection the server is told belongs to `uid`, served on this thread.
  std::string serve_as(uid_t uid, const std::string& line) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return "<no connection>";
    ::send(pair[0], line.data(), line.size(), MSG_NOSIGNAL);
    server_->serve_request(pair[1], uid);
    auto reply = read_to_end(pair[0]);
    ::close(pair[0]);
    return reply;
  }

  std::unique_ptr<HeldConnect> hold_lock_with_connect() {
    return test_support::hold_lock_with_connect(*engine_,
                                                [port = port_] { return round_trip(port, connect_line()); });
  }

  test_support::ServicePlaces folders_{"tw-server"};
  const fs::path root_ = folders_.root();
  DrivenClock clock_;
  std::shared_ptr<RecordingEngine> engine_;
  std::unique_ptr<TunnelKeeper> keeper_;
  std::unique_ptr<RequestServer> server_;
  tunnel::Runtime* runtime_ = nullptr;  // what the server builds tunnels on, when a test gives one
  std::unique_ptr<StopSignal> stop_;
  std::jthread thread_;
  std::uint16_t port_ = 0;
};

// The end of the stream ends the line: one without its line feed, the sending side then closed,
// is still handled, and an authenticated one counts as activity.
TEST_F(RequestServerTest, ALineEndedByTheStreamIsServed) {
  EXPECT_EQ(round_trip(port_, "", true), kInvalid);  // the stream ended before any byte
  EXPECT_EQ(keeper_->last_activity(), 0);
  std::string no_lf = kStatus;
  no_lf.pop_back();
  EXPECT_EQ(round_trip(port_, no_lf, true), kDown);
  EXPECT_EQ(keeper_->last_activity(), clock_.unix.load());
}

TEST_F(RequestServerTest, AcceptLoopRunsTheIdleCheckOnItsOwn) {
  ASSERT_EQ(round_trip(port_, connect_line()), kOk);
  engine_->take();
  clock_.unix += 46;
  std::vector<std::string> calls;
  test_support::eventually([&] { return !(calls = engine_->take()).empty(); }, 10s, 100ms);
  EXPECT_EQ(calls, std::vector<std::string>{"stop 0"});
}

// As the service host stops: the server's run returns, the tunnel is stopped, the runtime freed.
// A connection the server took before the stop may still send its line: it is answered without
// anything being carried out, and the runtime is not looked at.
TEST_F(RequestServerTest, ARequestThatComesAfterTheStopIsRefusedWithoutTheEngine) {
  stop_server();
  auto runtime = tunnel::Runtime::build(folders_.log());
  ASSERT_TRUE(runtime) << runtime.error();
  runtime_ = runtime->get();
  start_server(60s);
  ASSERT_EQ(round_trip(port_, connect_line()), kOk);  // the engine is given the runtime while serving
  EXPECT_EQ(engine_->take(), (std::vector<std::string>{"cleanup", "start cfg"}));

  // The kernel hands connections out in the order they came: once a later one is answered, the
  // accept loops have taken this one, and the server's run does not return before it is served.
  const int late = connect_to(port_);
  ASSERT_GE(late, 0);
  ASSERT_NE(round_trip(port_, kStatus), "<no connection>");
  stop_server();
  keeper_->stop_current_tunnel();
  (*runtime)->shutdown();
  runtime->reset();
  runtime_ = nullptr;
  EXPECT_EQ(engine_->take(), std::vector<std::string>{"stop 0"});

  const std::string line = connect_line("late");
  ::send(late, line.data(), line.size(), MSG_NOSIGNAL);
  EXPECT_EQ(read_to_end(late), kBusy);
  ::close(late);
  // Any other connection served now fares the same, whatever it asks.
  EXPECT_EQ(serve_as(::getuid(), kDisconnect), kBusy);
  EXPECT_EQ(serve_as(::getuid(), kStatus), kBusy);
  EXPECT_TRUE(engine_->take().empty());
  EXPECT_EQ(count(log(), "] requête "), 2u);  // the Connect and the Status served before the stop
}

// What the server started ends with its close: a connection still waiting for its line is cut
// without a reply long before its read time-out, a request under way is waited for, and no
// connection thread is left.
TEST_F(RequestServerTest, CloseCutsWaitingConnectionsAndWaitsForTheRequestUnderWay) {
  stop_server();
  start_server(1h);
  const int silent = connect_to(port_);
  ASSERT_GE(silent, 0);
  auto held = hold_lock_with_connect();  // served after the silent one: that one has its thread
  stop_server();
  auto closing = std::async(std::launch::async, [this] { server_->close(); });
  EXPECT_TRUE(test_support::readable(silent, 10'000));
  EXPECT_EQ(read_to_end(silent), "");
  ::close(silent);
  EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout);  // the Connect holds it
  held->release.set_value();
  closing.get();
  EXPECT_EQ(held->reply.get(), kOk);
  EXPECT_EQ(engine_->take(), (std::vector<std::string>{"cleanup", "start cfg"}));
}

TEST_F(RequestServerTest, LineLengthBound) {
  // An envelope padded by a skipped member to exactly the bound is served; one byte more is not.
  const std::string head = "{\"auth\":\"" + kToken + "\",\"request\":\"Status\",\"pad\":\"";
  const std::string tail = "\"}";
  const std::string exact = head + std::string(kMaxRequestLine - head.size() - tail.size(), 'p') + tail;
  ASSERT_EQ(exact.size(), kMaxRequestLine);
  EXPECT_EQ(round_trip(port_, exact + "\n"), kDown);
  const std::string over = head + std::string(kMaxRequestLine + 1 - head.size() - tail.size(), 'p') + tail;
  EXPECT_EQ(round_trip(port_, over + "\n"), kInvalid);
  // A client that keeps sending still gets its answer before the connection closes.
  EXPECT_EQ(round_trip(port_, std::string(3 * 1024 * 1024, 'x')), kInvalid);
}

TEST_F(RequestServerTest, BadClientsNeverStopTheService) {
  stop_server();
  // Long enough that the good requests below are read within it however loaded the machine.
  constexpr auto kReadTimeout = 3s;
  start_server(kReadTimeout);
  std::vector<int> silent;
  for (int i = 0; i < 30; ++i) silent.push_back(connect_to(port_));
  const int half = connect_to(port_);
  ::send(half, "{\"auth\":\"", 9, MSG_NOSIGNAL);

  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) % 256);
  EXPECT_EQ(round_trip(port_, garbage + "\n"), kInvalid);
  EXPECT_EQ(round_trip(port_, std::string("\0\0\0\n", 4)), kInvalid);
  EXPECT_EQ(round_trip(port_, kStatus), kDown);  // served while the silent ones wait

  // Silent and half-sent clients are closed without a reply at the read time-out: the server's
  // close, not the end of this side's own receive time-out, which would read as "" too.
  silent.push_back(half);
  EXPECT_TRUE(test_support::eventually(
      [&] { return std::ranges::all_of(silent, [](int fd) { return test_support::readable(fd, 0); }); },
      kReadTimeout + 30s));
  for (const int fd : silent) {
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
  }
  EXPECT_EQ(round_trip(port_, kStatus), kDown);
}

TEST_F(RequestServerTest, TheWholeLineMustArriveWithinTheReadTimeout) {
  stop_server();
  start_server(600ms);
  // One byte every 100 ms: each read comes in time, the line as a whole does not.
  const int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  std::string reply;
  bool closed = false;
  for (const char c : kStatus) {
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
    if (tarnwick::test_support::readable(fd, 100)) {
      reply = read_to_end(fd);
      closed = true;
      break;
    }
  }
  ::close(fd);
  EXPECT_TRUE(closed) << "the trickling client was served to the end";
  EXPECT_EQ(reply, "");
  EXPECT_EQ(round_trip(port_, kStatus), kDown);
}

TEST_F(RequestServerTest, ConnectionsPastTheCapAreClosedAtOnceAndLoggedOncePerBurst) {
  stop_server();
  start_server(30s, 8, 3);
  // Eight silent connections at once: several accept threads take them in no set order, so which
  // three the server keeps is its choice; the five it refuses close long before the 30-second
  // deadline, without a byte, while the three it keeps wait for their request.
  std::vector<int> opened;
  for (int i = 0; i < 8; ++i) opened.push_back(connect_to(port_));
  for (const int fd : opened) ASSERT_GE(fd, 0);
  const auto closed_by_server = [&] {
    std::vector<int> closed;
    for (const int fd : opened) {
      if (test_support::readable(fd, 0)) closed.push_back(fd);
    }
    return closed;
  };
  ASSERT_TRUE(test_support::eventually([&] { return closed_by_server().size() >= 5; }, 10s));
  const auto refused = closed_by_server();
  EXPECT_EQ(refused.size(), 5u);
  for (const int fd : refused) EXPECT_EQ(read_to_end(fd), "");
  // With the three kept, each further request is refused too, within the same burst's one line.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(round_trip(port_, kStatus), "") << i;
  EXPECT_EQ(count(log(), "trop de connexions simultanées"), 1u) << log();
  for (const int fd : opened) ::close(fd);
  // The kept ones end when their clients go; then the door is open again.
  EXPECT_TRUE(test_support::eventually([&] { return round_trip(port_, kStatus) == kDown; }, 10s));
}

TEST_F(RequestServerTest, PortInUseReturnsAtOnceWithALineOnStandardError) {
  ServerSettings settings;
  settings.port = port_;
  TunnelKeeper tunnel(TunnelEngine{}, folders_.places(), folders_.log(), nullptr, clock_);
  RequestServer second(tunnel, std::move(settings));
  StopSignal never;
  ::testing::internal::CaptureStderr();
  const auto ran = second.run(never);
  const auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error() + "\n", err);
  EXPECT_EQ(err.rfind("ipc : bind 127.0.0.1:" + std::to_string(port_) + " : Address already in use", 0), 0u)
      << err;
  EXPECT_TRUE(err.ends_with("\n"));
  EXPECT_EQ(round_trip(port_, kStatus), kDown);  // the first one is unaffected
}

TEST_F(RequestServerTest, StopFlagEndsTheLoopWhichClosesItsPort) {
  // The loop looks at the flag once per turn; when it sees it, it returns and closes the port.
  // How soon that happens is measured in the benchmarks.
  stop_->set();
  EXPECT_TRUE(
      test_support::eventually([&] { return round_trip(port_, kStatus) == "<no connection>"; }, 10s, 20ms));
  stop_server();
  EXPECT_EQ(round_trip(port_, kStatus), "<no connection>");
}

}  // namespace
