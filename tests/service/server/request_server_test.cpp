#include "service/server/request_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "service/server/request_token.hpp"
#include "service/tunnel/runtime.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_folders.hpp"
#include "tests/support/service_replies.hpp"
#include "tests/support/users.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::ipc;
using namespace std::chrono_literals;

namespace {

// Wall-clock seconds set by the test; monotonic time that moves only when someone sleeps.
class DrivenClock final : public Clock {
 public:
  std::atomic<std::int64_t> unix{1'700'000'000};
  std::atomic<std::int64_t> monotonic_ms{0};
  std::int64_t unix_seconds() override { return unix.load(); }
  std::chrono::steady_clock::time_point monotonic_now() override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(monotonic_ms.load()));
  }
  // While time stands still, a wait for the lock lasts until the lock is free.
  std::atomic<bool> stands_still{false};
  std::atomic<int> sleeps{0};
  void sleep_for(std::chrono::milliseconds duration) override {
    if (!stands_still) monotonic_ms += duration.count();
    ++sleeps;
    std::this_thread::sleep_for(1ms);  // let the other threads move
  }
};

// Where the engine last found the runtime's context, so that reading it is not optimised away.
const void* volatile runtime_seen = nullptr;

// Records what the server asks of the tunnel engine; starts succeed unless told otherwise.
struct Engine {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::function<std::expected<tunnel::Tunnel, std::string>(std::string_view, bool)> on_start;

  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

// The token is taken from the profile of the user behind the connection: the one running the test.
const std::string kMe = [] {
  const passwd* entry = ::getpwuid(::getuid());
  return std::string(entry != nullptr ? entry->pw_name : "");
}();
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
using tarnwick::test_support::replies::kAuthFailed;
using tarnwick::test_support::replies::kBusy;
using tarnwick::test_support::replies::kDown;
using tarnwick::test_support::replies::kInvalid;
using tarnwick::test_support::replies::kOk;
const std::string kInternalFailure =
    "{\"ok\":false,\"error\":\"erreur interne du service\",\"connected\":null,\"rx\":null,\"tx\":null}\n";

std::string line_for(const std::string& request, const std::string& auth = kToken) {
  return "{\"auth\":\"" + auth + "\",\"request\":" + request + "}\n";
}
const std::string kStatus = line_for("\"Status\"");
const std::string kDisconnect = line_for("\"Disconnect\"");
std::string connect_line(const std::string& config = "cfg") {
  return line_for("{\"Connect\":{\"config\":\"" + config + "\",\"killswitch\":false}}");
}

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

  fs::path token_file(const std::string& profile) const {
    return root_ / "users" / profile / ".config" / "Tarnwick" / "ipc_token";
  }
  void write_token(const std::string& profile, const std::string& content) {
    const auto path = token_file(profile);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }

  void start_server(std::chrono::milliseconds read_timeout, std::size_t max_connections = 1024,
                    std::size_t max_per_user = 64) {
    engine_ = std::make_shared<Engine>();
    ServerSettings settings;
    settings.max_connections = max_connections;
    settings.max_connections_per_user = max_per_user;
    settings.port = 0;
    settings.read_timeout = read_timeout;
    TunnelEngine tunnels;
    auto engine = engine_;
    tunnels.start = [engine](tunnel::Runtime* runtime, std::string_view config, bool kill_switch) {
      // As the real engine does: a runtime already freed is then reported by AddressSanitizer.
      if (runtime != nullptr) runtime_seen = &runtime->context();
      engine->record("start " + std::string(config) + (kill_switch ? " ks" : ""));
      if (engine->on_start) return engine->on_start(config, kill_switch);
      return std::expected<tunnel::Tunnel, std::string>(tunnel::Tunnel{});
    };
    tunnels.stop = [engine](tunnel::Tunnel t) {
      engine->record("stop " + std::to_string(t.rx->load()));
    };
    tunnels.cleanup_orphans = [engine] { engine->record("cleanup"); };
    std::promise<std::uint16_t> bound;
    settings.on_listening = [&bound](std::uint16_t port) { bound.set_value(port); };
    server_.reset();
    keeper_ = std::make_unique<TunnelKeeper>(std::move(tunnels), runtime_, clock_);
    server_ = std::make_unique<RequestServer>(*keeper_, std::move(settings));
    stop_ = std::make_unique<StopSignal>();
    thread_ = std::jthread([this] { (void)server_->run(*stop_); });
    port_ = bound.get_future().get();
  }

  void stop_server() {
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

  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // A Connect whose tunnel start holds the lock until released.
  struct HeldConnect {
    std::promise<void> entered;
    std::promise<void> release;
    std::future<std::string> reply;
  };
  std::unique_ptr<HeldConnect> hold_lock_with_connect() {
    auto held = std::make_unique<HeldConnect>();
    auto release = held->release.get_future().share();
    auto* entered = &held->entered;
    engine_->on_start = [entered, release](std::string_view, bool) {
      entered->set_value();
      release.wait();
      tunnel::Tunnel t;
      t.rx->store(7);
      return std::expected<tunnel::Tunnel, std::string>(std::move(t));
    };
    held->reply = std::async(std::launch::async, [port = port_] { return round_trip(port, connect_line()); });
    held->entered.get_future().wait();
    return held;
  }

  test_support::ServiceFolders folders_{"tw-server"};
  const fs::path root_ = folders_.root();
  DrivenClock clock_;
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<TunnelKeeper> keeper_;
  std::unique_ptr<RequestServer> server_;
  tunnel::Runtime* runtime_ = nullptr;  // what the server builds tunnels on, when a test gives one
  std::unique_ptr<StopSignal> stop_;
  std::jthread thread_;
  std::uint16_t port_ = 0;
};

TEST_F(RequestServerTest, AnswersEachRequestWithItsExactLine) {
  EXPECT_EQ(round_trip(port_, kStatus), kDown);
  EXPECT_EQ(round_trip(port_, kDisconnect), kOk);  // no tunnel: still success

  engine_->on_start = [](std::string_view, bool) {
    tunnel::Tunnel t;
    t.rx->store(812);
    t.tx->store(95);
    return std::expected<tunnel::Tunnel, std::string>(std::move(t));
  };
  EXPECT_EQ(round_trip(port_, line_for(R"({"Connect":{"config":"a\nb","killswitch":true}})")), kOk);
  EXPECT_EQ(round_trip(port_, kStatus), R"({"ok":true,"error":null,"connected":true,"rx":812,"tx":95})"
                                        "\n");

  // A new Connect stops the old tunnel first, cleans up, then builds; a failed one leaves none.
  engine_->on_start = [](std::string_view, bool) {
    return std::expected<tunnel::Tunnel, std::string>(std::unexpect, "clé privée invalide : base64");
  };
  EXPECT_EQ(round_trip(port_, connect_line("x")),
            "{\"ok\":false,\"error\":\"clé privée invalide : "
            "base64\",\"connected\":null,\"rx\":null,\"tx\":null}\n");
  EXPECT_EQ(round_trip(port_, kStatus), kDown);
  EXPECT_EQ(engine_->take(),
            (std::vector<std::string>{"cleanup", "start a\nb ks", "stop 812", "cleanup", "start x"}));

  const auto text = log();
  EXPECT_EQ(count(text, "] requête Status traitée en 0 ms\n"), 3u) << text;
  EXPECT_EQ(count(text, "] requête Connect traitée en 0 ms\n"), 2u) << text;
  EXPECT_EQ(count(text, "] requête Disconnect traitée en 0 ms\n"), 1u) << text;
}

TEST_F(RequestServerTest, RefusedRequestsGetTheirErrorAndDoNotCountAsActivity) {
  const struct {
    std::string sent;
    bool close_sending;
    std::string reply;
  } rows[] = {
      {line_for("\"Status\"", "wrong"), false, kAuthFailed},
      {line_for("\"Status\"", kToken + " "), false, kAuthFailed},
      {line_for("\"Status\"", ""), false, kAuthFailed},
      {"\n", false, kInvalid},
      {"", true, kInvalid},  // the stream ended before any byte
      {"{\"auth\":1}\n", false, kInvalid},
      {line_for("\"Connect\""), false, kInvalid},
  };
  for (const auto& row : rows)
    EXPECT_EQ(round_trip(port_, row.sent, row.close_sending), row.reply) << row.sent;
  EXPECT_EQ(keeper_->last_activity(), 0);
  EXPECT_TRUE(engine_->take().empty());
  EXPECT_EQ(log(), "");  // none of these is logged

  // A line without its line feed, the sending side then closed, is still handled.
  std::string no_lf = kStatus;
  no_lf.pop_back();
  EXPECT_EQ(round_trip(port_, no_lf, true), kDown);
  EXPECT_EQ(keeper_->last_activity(), clock_.unix.load());
}

TEST_F(RequestServerTest, MissingOrEmptyTokenFailsEveryRequest) {
  for (const std::string content : {"", "  \r\n"}) {
    write_token(kMe, content);
    EXPECT_EQ(round_trip(port_, line_for("\"Status\"", "")), kAuthFailed);
    EXPECT_EQ(round_trip(port_, kStatus), kAuthFailed);
  }
  fs::remove_all(root_ / "users");
  EXPECT_EQ(round_trip(port_, kStatus), kAuthFailed);
  // A token written with a trailing line break matches once trimmed.
  write_token(kMe, kToken + "\r\n");
  EXPECT_EQ(round_trip(port_, kStatus), kDown);
}

TEST_F(RequestServerTest, LockDeadlinesGiveServiceBusyButStillCountAsActivity) {
  auto held = hold_lock_with_connect();
  const struct {
    std::string line;
    std::int64_t deadline_ms;
  } rows[] = {{kStatus, 2500}, {kDisconnect, 4000}, {connect_line(), 8000}};
  for (const auto& row : rows) {
    clock_.unix += 10;
    const auto before = clock_.monotonic_ms.load();
    EXPECT_EQ(round_trip(port_, row.line), kBusy);
    const auto waited = clock_.monotonic_ms.load() - before;
    // Tried at once, then every 50 ms until the deadline has been reached.
    EXPECT_GE(waited, row.deadline_ms);
    EXPECT_LT(waited, row.deadline_ms + 50);
    EXPECT_EQ(keeper_->last_activity(), clock_.unix.load());
  }
  held->release.set_value();
  EXPECT_EQ(held->reply.get(), kOk);
  EXPECT_EQ(round_trip(port_, kStatus), R"({"ok":true,"error":null,"connected":true,"rx":7,"tx":0})"
                                        "\n");
  const auto text = log();
  EXPECT_EQ(count(text, "requête Connect traitée"), 1u) << text;  // busy answers have no time line
  EXPECT_EQ(count(text, "requête Disconnect traitée"), 0u) << text;
  EXPECT_EQ(count(text, "requête Status traitée"), 1u) << text;
}

TEST_F(RequestServerTest, InternalFailurePoisonsTheLockForGood) {
  engine_->on_start = [](std::string_view, bool) -> std::expected<tunnel::Tunnel, std::string> {
    throw std::runtime_error("boom");
  };
  EXPECT_EQ(round_trip(port_, connect_line()), kInternalFailure);
  EXPECT_EQ(count(log(), "] panic dans serve_request\n"), 1u);

  for (const auto& line : {kStatus, kDisconnect, connect_line()}) EXPECT_EQ(round_trip(port_, line), kBusy);
  EXPECT_EQ(engine_->take(), (std::vector<std::string>{"cleanup", "start cfg"}));  // nothing ran again

  clock_.unix += 1000;
  keeper_->idle_check();           // skips a poisoned lock
  keeper_->stop_current_tunnel();  // still takes it, and returns
  EXPECT_EQ(round_trip(port_, kStatus), kBusy);
}

TEST_F(RequestServerTest, InternalFailureLogsItsCauseOnTheLineAfterThePanic) {
  const struct {
    std::function<void()> fault;
    std::string cause_line;
  } cases[] = {
      {[] { throw std::runtime_error("boom"); }, "] cause de la panique : boom\n"},
      {[] { throw 42; }, "] cause de la panique : exception inconnue\n"},
  };
  for (const auto& c : cases) {
    stop_server();  // a fresh server each time: the panic leaves the lock poisoned
    start_server(2000ms);
    engine_->on_start = [&c](std::string_view, bool) -> std::expected<tunnel::Tunnel, std::string> {
      c.fault();
      return tunnel::Tunnel{};
    };
    const auto before = log().size();
    EXPECT_EQ(round_trip(port_, connect_line()), kInternalFailure);
    const auto text = log().substr(before);
    const auto panic = text.find("] panic dans serve_request\n");
    ASSERT_NE(panic, std::string::npos) << text;
    const auto next_line = text.find('\n', panic) + 1;
    const auto line = text.substr(next_line, text.find('\n', next_line) + 1 - next_line);
    EXPECT_TRUE(line.starts_with('[') && line.ends_with(c.cause_line)) << text;
  }
}

TEST_F(RequestServerTest, IdleCutAfterFortySixSecondsWithoutAuthenticatedRequest) {
  const auto t0 = clock_.unix.load();
  ASSERT_EQ(round_trip(port_, connect_line()), kOk);
  engine_->take();

  clock_.unix = t0 + 40;
  EXPECT_EQ(round_trip(port_, line_for("\"Status\"", "wrong")), kAuthFailed);  // does not keep it alive
  EXPECT_EQ(round_trip(port_, "garbage\n"), kInvalid);
  clock_.unix = t0 + 45;
  keeper_->idle_check();
  EXPECT_TRUE(engine_->take().empty());

  clock_.unix = t0 + 46;
  keeper_->idle_check();
  EXPECT_EQ(engine_->take(), std::vector<std::string>{"stop 0"});
  EXPECT_EQ(count(log(), "] aucun client depuis 45 s — tunnel coupé\n"), 1u);
  EXPECT_EQ(round_trip(port_, kStatus), kDown);

  // A Status keeps the tunnel up: the clock counts from the last one.
  ASSERT_EQ(round_trip(port_, connect_line()), kOk);
  clock_.unix = t0 + 80;
  EXPECT_NE(round_trip(port_, kStatus), kDown);
  clock_.unix = t0 + 125;
  keeper_->idle_check();
  clock_.unix = t0 + 126;
  engine_->take();
  keeper_->idle_check();
  EXPECT_EQ(engine_->take(), std::vector<std::string>{"stop 0"});
  keeper_->idle_check();  // an empty slot: nothing more is logged
  EXPECT_EQ(count(log(), "tunnel coupé"), 2u);
}

TEST_F(RequestServerTest, SlowConnectIsCutAtTheFirstCheckAfterItReturns) {
  const auto t0 = clock_.unix.load();
  auto held = hold_lock_with_connect();
  clock_.unix = t0 + 50;
  keeper_->idle_check();  // the lock is held: skipped, never waited for
  held->release.set_value();
  EXPECT_EQ(held->reply.get(), kOk);
  engine_->take();
  keeper_->idle_check();
  EXPECT_EQ(engine_->take(), std::vector<std::string>{"stop 7"});
}

TEST_F(RequestServerTest, AcceptLoopRunsTheIdleCheckOnItsOwn) {
  ASSERT_EQ(round_trip(port_, connect_line()), kOk);
  engine_->take();
  clock_.unix += 46;
  std::vector<std::string> calls;
  test_support::wait_until([&] { return !(calls = engine_->take()).empty(); }, 10s, 100ms);
  EXPECT_EQ(calls, std::vector<std::string>{"stop 0"});
}

// The stop of the tunnel waits for a Connect under way and then stops the tunnel it built, also
// once the server's run has returned, as at the service's stop: nothing is left.
TEST_F(RequestServerTest, StopCurrentTunnelWaitsForARunningConnect) {
  for (const bool server_stopped : {false, true}) {
    SCOPED_TRACE(server_stopped ? "after the server's run" : "while serving");
    if (server_stopped) {
      stop_server();
      start_server(2000ms);
    }
    auto held = hold_lock_with_connect();
    if (server_stopped) stop_server();
    auto stopping = std::async(std::launch::async, [this] { keeper_->stop_current_tunnel(); });
    EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);
    held->release.set_value();
    stopping.get();
    EXPECT_EQ(held->reply.get(), kOk);
    EXPECT_EQ(engine_->take(), (std::vector<std::string>{"cleanup", "start cfg", "stop 7"}));
    EXPECT_EQ(serve_as(::getuid(), kStatus), server_stopped ? kBusy : kDown);
  }
}

// As the service host stops: the server's run returns, the tunnel is stopped, the runtime freed.
// A connection the server took before the stop may still send its line: it is answered without
// anything being carried out, and the runtime is not looked at.
TEST_F(RequestServerTest, ARequestThatComesAfterTheStopIsRefusedWithoutTheEngine) {
  stop_server();
  auto runtime = tunnel::Runtime::build();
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

TEST_F(RequestServerTest, DelayedCleanupLeavesALiveTunnelAlone) {
  ASSERT_EQ(round_trip(port_, connect_line()), kOk);
  engine_->take();
  EXPECT_FALSE(keeper_->cleanup_orphans_unless_tunnel_up());
  EXPECT_TRUE(engine_->take().empty());
  EXPECT_EQ(round_trip(port_, kStatus), R"({"ok":true,"error":null,"connected":true,"rx":0,"tx":0})"
                                        "\n");

  ASSERT_EQ(round_trip(port_, kDisconnect), kOk);
  engine_->take();
  EXPECT_TRUE(keeper_->cleanup_orphans_unless_tunnel_up());
  EXPECT_EQ(engine_->take(), std::vector<std::string>{"cleanup"});
}

// The test's own user and a second real one, each with a token of their own.
class TunnelOwnerTest : public RequestServerTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a second real user";
    RequestServerTest::SetUp();
    ASSERT_TRUE(other_.ok());
    // The service reads the other user's token with that user's rights: let them into the root.
    ::chmod(root_.c_str(), 0755);
    write_token(other_.name(), kOtherToken);
    ::chown(token_file(other_.name()).c_str(), other_.uid(), other_.gid());
    engine_->on_start = [](std::string_view, bool) {
      tunnel::Tunnel t;
      t.rx->store(812);
      return std::expected<tunnel::Tunnel, std::string>(std::move(t));
    };
  }

  std::string as_me(const std::string& request) { return serve_as(::getuid(), line_for(request)); }
  std::string as_other(const std::string& request) {
    return serve_as(other_.uid(), line_for(request, kOtherToken));
  }

  const std::string kOtherToken = "0000000000000000000000000000000000000000000000000000000000000bad";
  const std::string kMyConnect = R"({"Connect":{"config":"mine","killswitch":true}})";
  const std::string kOtherConnect = R"({"Connect":{"config":"theirs","killswitch":false}})";
  const std::string kUp = R"({"ok":true,"error":null,"connected":true,"rx":812,"tx":0})"
                          "\n";
  test_support::ScopedUser other_{"o"};
};

TEST_F(TunnelOwnerTest, AnotherUsersRequestsChangeNothingWhileTheTunnelStands) {
  const auto t0 = clock_.unix.load();
  ASSERT_EQ(as_me(kMyConnect), kOk);
  engine_->take();
  const auto logged = log();

  clock_.unix = t0 + 40;
  // Refused at once, even while the lock is held: none of them waits for it.
  {
    auto held = keeper_->lock_tunnel_timeout(0ms);
    ASSERT_TRUE(held);
    for (const auto& request : {kOtherConnect, std::string("\"Disconnect\""), std::string("\"Status\"")}) {
      EXPECT_EQ(as_other(request), kAuthFailed) << request;
    }
    EXPECT_EQ(clock_.monotonic_ms.load(), 0);
  }
  for (const auto& request : {kOtherConnect, std::string("\"Disconnect\""), std::string("\"Status\"")}) {
    EXPECT_EQ(as_other(request), kAuthFailed) << request;
  }
  EXPECT_TRUE(engine_->take().empty());  // nothing stopped, cleaned up or started
  EXPECT_EQ(keeper_->last_activity(), t0);
  EXPECT_EQ(log(), logged);  // no time lines
  EXPECT_EQ(as_me("\"Status\""), kUp);

  // The other user's Status does not keep the tunnel past its idle cut.
  clock_.unix = t0 + 80;
  EXPECT_EQ(as_other("\"Status\""), kAuthFailed);
  clock_.unix = t0 + 86;
  keeper_->idle_check();
  EXPECT_EQ(engine_->take(), std::vector<std::string>{"stop 812"});

  // Once it is gone, anyone may connect; then the tunnel is theirs.
  EXPECT_EQ(as_other("\"Status\""), kDown);
  EXPECT_EQ(as_other(kOtherConnect), kOk);
  EXPECT_EQ(as_me("\"Status\""), kAuthFailed);
  EXPECT_EQ(as_me("\"Disconnect\""), kAuthFailed);
  EXPECT_EQ(as_other("\"Status\""), kUp);
  EXPECT_EQ(as_other("\"Disconnect\""), kOk);
  EXPECT_EQ(as_me(kMyConnect), kOk);
  EXPECT_EQ(engine_->take(),
            (std::vector<std::string>{"cleanup", "start theirs", "stop 812", "cleanup", "start mine ks"}));
}

TEST_F(TunnelOwnerTest, ARequestThatWaitedForTheLockIsRefusedWhenItFindsAnotherUsersTunnel) {
  clock_.stands_still = true;
  auto held = std::make_optional(keeper_->lock_tunnel_timeout(0ms));
  ASSERT_TRUE(*held);
  const int sleeps = clock_.sleeps.load();
  auto waiting = std::async(std::launch::async, [this] { return as_other(kOtherConnect); });
  ASSERT_TRUE(test_support::wait_until([&] { return clock_.sleeps.load() > sleeps; }, 10s));
  // My Connect ends while the other one waits: the tunnel is mine when it gets the lock.
  tunnel::Tunnel mine;
  mine.rx->store(812);
  (**held).put(std::move(mine), ::getuid());
  held.reset();
  EXPECT_EQ(waiting.get(), kAuthFailed);
  EXPECT_TRUE(engine_->take().empty());
  EXPECT_EQ(as_me("\"Status\""), kUp);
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
  EXPECT_TRUE(test_support::wait_until(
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
  ASSERT_TRUE(test_support::wait_until([&] { return closed_by_server().size() >= 5; }, 10s));
  const auto refused = closed_by_server();
  EXPECT_EQ(refused.size(), 5u);
  for (const int fd : refused) EXPECT_EQ(read_to_end(fd), "");
  // With the three kept, each further request is refused too, within the same burst's one line.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(round_trip(port_, kStatus), "") << i;
  EXPECT_EQ(count(log(), "trop de connexions simultanées"), 1u) << log();
  for (const int fd : opened) ::close(fd);
  // The kept ones end when their clients go; then the door is open again.
  EXPECT_TRUE(test_support::wait_until([&] { return round_trip(port_, kStatus) == kDown; }, 10s));
}

TEST_F(RequestServerTest, PortInUseReturnsAtOnceWithALineOnStandardError) {
  ServerSettings settings;
  settings.port = port_;
  TunnelKeeper tunnel(TunnelEngine{}, nullptr, clock_);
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
      test_support::wait_until([&] { return round_trip(port_, kStatus) == "<no connection>"; }, 10s, 20ms));
  stop_server();
  EXPECT_EQ(round_trip(port_, kStatus), "<no connection>");
}

}  // namespace
