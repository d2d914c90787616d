// What the service answers to each request, asked of the handler with no connection in between:
// the reply lines, the tokens, the lock's deadlines and poison, the idle cut, the tunnel's stop
// and clean-up, and the tunnel's owner.
#include "service/server/request_handler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/service/server/recorded_tunnel.hpp"
#include "tests/support/service_folders.hpp"
#include "tests/support/service_replies.hpp"
#include "tests/support/users.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::service;
using namespace tarnwick::test_support;
using namespace std::chrono_literals;
using tarnwick::test_support::replies::kAuthFailed;
using tarnwick::test_support::replies::kBusy;
using tarnwick::test_support::replies::kDown;
using tarnwick::test_support::replies::kInvalid;
using tarnwick::test_support::replies::kOk;

namespace {

class RequestHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_token(kMe, kToken);
    fresh_tunnel();
  }

  fs::path token_file(const std::string& profile) const { return test_support::token_file(root_, profile); }
  void write_token(const std::string& profile, const std::string& content) {
    test_support::write_token(root_, profile, content);
  }

  // A tunnel of its own, its slot empty, its lock neither held nor poisoned.
  void fresh_tunnel() {
    engine_ = std::make_shared<RecordingEngine>();
    tunnel_ = std::make_unique<TunnelKeeper>(recorded_by(engine_), folders_.places(), folders_.log(), nullptr,
                                             clock_);
  }

  // One request line as a connection of `caller` brings it; its line feed is not part of it.
  std::string ask(std::string line, std::optional<uid_t> caller = ::getuid()) {
    if (line.ends_with('\n')) line.pop_back();
    return answer(std::move(line), caller, *tunnel_);
  }

  std::string log() const { return folders_.service_log(); }

  std::unique_ptr<HeldConnect> hold_lock_with_connect() {
    return test_support::hold_lock_with_connect(*engine_, [this] { return ask(connect_line()); });
  }

  test_support::ServicePlaces folders_{"tw-handler"};
  const fs::path root_ = folders_.root();
  DrivenClock clock_;
  std::shared_ptr<RecordingEngine> engine_;
  std::unique_ptr<TunnelKeeper> tunnel_;
};

TEST_F(RequestHandlerTest, AnswersEachRequestWithItsExactLine) {
  EXPECT_EQ(ask(kStatus), kDown);
  EXPECT_EQ(ask(kDisconnect), kOk);  // no tunnel: still success

  engine_->on_start = [](std::string_view, bool) {
    tunnel::Tunnel t;
    t.counters.rx->store(812);
    t.counters.tx->store(95);
    return std::expected<tunnel::Tunnel, std::string>(std::move(t));
  };
  EXPECT_EQ(ask(line_for(R"({"Connect":{"config":"a\nb","killswitch":true}})")), kOk);
  EXPECT_EQ(ask(kStatus), R"({"ok":true,"error":null,"connected":true,"rx":812,"tx":95})"
                          "\n");

  // A new Connect stops the old tunnel first, cleans up, then builds; a failed one leaves none.
  engine_->on_start = [](std::string_view, bool) {
    return std::expected<tunnel::Tunnel, std::string>(std::unexpect, "clé privée invalide : base64");
  };
  EXPECT_EQ(ask(connect_line("x")),
            "{\"ok\":false,\"error\":\"clé privée invalide : "
            "base64\",\"connected\":null,\"rx\":null,\"tx\":null}\n");
  EXPECT_EQ(ask(kStatus), kDown);
  EXPECT_EQ(engine_->take(),
            (std::vector<std::string>{"cleanup", "start a\nb ks", "stop 812", "cleanup", "start x"}));

  const auto text = log();
  EXPECT_EQ(count(text, "] requête Status traitée en 0 ms\n"), 3u) << text;
  EXPECT_EQ(count(text, "] requête Connect traitée en 0 ms\n"), 2u) << text;
  EXPECT_EQ(count(text, "] requête Disconnect traitée en 0 ms\n"), 1u) << text;
}

TEST_F(RequestHandlerTest, RefusedRequestsGetTheirErrorAndDoNotCountAsActivity) {
  const struct {
    std::string sent;
    std::string reply;
  } rows[] = {
      {line_for("\"Status\"", "wrong"), kAuthFailed},
      {line_for("\"Status\"", kToken + " "), kAuthFailed},
      {line_for("\"Status\"", ""), kAuthFailed},
      {"\n", kInvalid},
      {"", kInvalid},  // the stream ended before any byte
      {"{\"auth\":1}\n", kInvalid},
      {line_for("\"Connect\""), kInvalid},
  };
  for (const auto& row : rows) EXPECT_EQ(ask(row.sent), row.reply) << row.sent;
  EXPECT_EQ(tunnel_->last_activity(), 0);
  EXPECT_TRUE(engine_->take().empty());
  EXPECT_EQ(log(), "");  // none of these is logged
}

TEST_F(RequestHandlerTest, MissingOrEmptyTokenFailsEveryRequest) {
  for (const std::string content : {"", "  \r\n"}) {
    write_token(kMe, content);
    EXPECT_EQ(ask(line_for("\"Status\"", "")), kAuthFailed);
    EXPECT_EQ(ask(kStatus), kAuthFailed);
  }
  fs::remove_all(root_ / "users");
  EXPECT_EQ(ask(kStatus), kAuthFailed);
  // A token written with a trailing line break matches once trimmed.
  write_token(kMe, kToken + "\r\n");
  EXPECT_EQ(ask(kStatus), kDown);
}

TEST_F(RequestHandlerTest, LockDeadlinesGiveServiceBusyButStillCountAsActivity) {
  auto held = hold_lock_with_connect();
  const struct {
    std::string line;
    std::int64_t deadline_ms;
  } rows[] = {{kStatus, 2500}, {kDisconnect, 4000}, {connect_line(), 8000}};
  for (const auto& row : rows) {
    clock_.unix += 10;
    const auto before = clock_.monotonic_ms.load();
    EXPECT_EQ(ask(row.line), kBusy);
    const auto waited = clock_.monotonic_ms.load() - before;
    // Tried at once, then every 50 ms until the deadline has been reached.
    EXPECT_GE(waited, row.deadline_ms);
    EXPECT_LT(waited, row.deadline_ms + 50);
    EXPECT_EQ(tunnel_->last_activity(), clock_.unix.load());
  }
  held->release.set_value();
  EXPECT_EQ(held->reply.get(), kOk);
  EXPECT_EQ(ask(kStatus), R"({"ok":true,"error":null,"connected":true,"rx":7,"tx":0})"
                          "\n");
  const auto text = log();
  EXPECT_EQ(count(text, "requête Connect traitée"), 1u) << text;  // busy answers have no time line
  EXPECT_EQ(count(text, "requête Disconnect traitée"), 0u) << text;
  EXPECT_EQ(count(text, "requête Status traitée"), 1u) << text;
}

TEST_F(RequestHandlerTest, InternalFailurePoisonsTheLockForGood) {
  engine_->on_start = [](std::string_view, bool) -> std::expected<tunnel::Tunnel, std::string> {
    throw std::runtime_error("boom");
  };
  EXPECT_EQ(ask(connect_line()), kInternalFailure);
  EXPECT_EQ(count(log(), "] panic dans serve_request\n"), 1u);

  for (const auto& line : {kStatus, kDisconnect, connect_line()}) EXPECT_EQ(ask(line), kBusy);
  EXPECT_EQ(engine_->take(), (std::vector<std::string>{"cleanup", "start cfg"}));  // nothing ran again

  clock_.unix += 1000;
  tunnel_->idle_check();           // skips a poisoned lock
  tunnel_->stop_current_tunnel();  // still takes it, and returns
  EXPECT_EQ(ask(kStatus), kBusy);
}

// A poisoned lock is not tried again: a request waits out its deadline, and the stop ends that
// wait at once.
TEST_F(RequestHandlerTest, APoisonedLockIsWaitedOutUntilTheDeadlineOrTheStop) {
  engine_->on_start = [](std::string_view, bool) -> std::expected<tunnel::Tunnel, std::string> {
    throw std::runtime_error("boom");
  };
  ASSERT_EQ(ask(connect_line()), kInternalFailure);
  const auto before = clock_.monotonic_ms.load();
  EXPECT_EQ(ask(kStatus), kBusy);
  const auto waited = clock_.monotonic_ms.load() - before;
  EXPECT_GE(waited, 2500);
  EXPECT_LT(waited, 2550);

  clock_.stands_still = true;  // the deadline never comes: only the stop ends the wait
  auto waiting = std::async(std::launch::async, [this] { return ask(kStatus); });
  const int sleeps = clock_.sleeps.load();
  ASSERT_TRUE(test_support::eventually([&] { return clock_.sleeps.load() > sleeps; }, 10s));
  tunnel_->stop_serving();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), kBusy);
}

TEST_F(RequestHandlerTest, InternalFailureLogsItsCauseOnTheLineAfterThePanic) {
  const struct {
    std::function<void()> fault;
    std::string cause_line;
  } cases[] = {
      {[] { throw std::runtime_error("boom"); }, "] cause de la panique : boom\n"},
      {[] { throw 42; }, "] cause de la panique : exception inconnue\n"},
  };
  for (const auto& c : cases) {
    fresh_tunnel();  // a fresh tunnel each time: the panic leaves the lock poisoned
    engine_->on_start = [&c](std::string_view, bool) -> std::expected<tunnel::Tunnel, std::string> {
      c.fault();
      return tunnel::Tunnel{};
    };
    const auto before = log().size();
    EXPECT_EQ(ask(connect_line()), kInternalFailure);
    const auto text = log().substr(before);
    const auto panic = text.find("] panic dans serve_request\n");
    ASSERT_NE(panic, std::string::npos) << text;
    const auto next_line = text.find('\n', panic) + 1;
    const auto line = text.substr(next_line, text.find('\n', next_line) + 1 - next_line);
    EXPECT_TRUE(line.starts_with('[') && line.ends_with(c.cause_line)) << text;
  }
}

TEST_F(RequestHandlerTest, IdleCutAfterFortySixSecondsWithoutAuthenticatedRequest) {
  const auto t0 = clock_.unix.load();
  ASSERT_EQ(ask(connect_line()), kOk);
  engine_->take();

  clock_.unix = t0 + 40;
  EXPECT_EQ(ask(line_for("\"Status\"", "wrong")), kAuthFailed);  // does not keep it alive
  EXPECT_EQ(ask("garbage\n"), kInvalid);
  clock_.unix = t0 + 45;
  tunnel_->idle_check();
  EXPECT_TRUE(engine_->take().empty());

  clock_.unix = t0 + 46;
  tunnel_->idle_check();
  EXPECT_EQ(engine_->take(), std::vector<std::string>{"stop 0"});
  EXPECT_EQ(count(log(), "] aucun client depuis 45 s — tunnel coupé\n"), 1u);
  EXPECT_EQ(ask(kStatus), kDown);

  // A Status keeps the tunnel up: the clock counts from the last one.
  ASSERT_EQ(ask(connect_line()), kOk);
  clock_.unix = t0 + 80;
  EXPECT_NE(ask(kStatus), kDown);
  clock_.unix = t0 + 125;
  tunnel_->idle_check();
  clock_.unix = t0 + 126;
  engine_->take();
  tunnel_->idle_check();
  EXPECT_EQ(engine_->take(), std::vector<std::string>{"stop 0"});
  tunnel_->idle_check();  // an empty slot: nothing more is logged
  EXPECT_EQ(count(log(), "tunnel coupé"), 2u);
}

TEST_F(RequestHandlerTest, SlowConnectIsCutAtTheFirstCheckAfterItReturns) {
  const auto t0 = clock_.unix.load();
  auto held = hold_lock_with_connect();
  clock_.unix = t0 + 50;
  tunnel_->idle_check();  // the lock is held: skipped, never waited for
  held->release.set_value();
  EXPECT_EQ(held->reply.get(), kOk);
  engine_->take();
  tunnel_->idle_check();
  EXPECT_EQ(engine_->take(), std::vector<std::string>{"stop 7"});
}

// The stop of the tunnel waits for a Connect under way and then stops the tunnel it built, also
// once serving has stopped, as at the service's stop: nothing is left.
TEST_F(RequestHandlerTest, StopCurrentTunnelWaitsForARunningConnect) {
  for (const bool serving_stopped : {false, true}) {
    SCOPED_TRACE(serving_stopped ? "after serving has stopped" : "while serving");
    if (serving_stopped) fresh_tunnel();
    auto held = hold_lock_with_connect();
    if (serving_stopped) tunnel_->stop_serving();
    auto stopping = std::async(std::launch::async, [this] { tunnel_->stop_current_tunnel(); });
    EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);
    held->release.set_value();
    stopping.get();
    EXPECT_EQ(held->reply.get(), kOk);
    EXPECT_EQ(engine_->take(), (std::vector<std::string>{"cleanup", "start cfg", "stop 7"}));
    EXPECT_EQ(ask(kStatus), serving_stopped ? kBusy : kDown);
  }
}

TEST_F(RequestHandlerTest, DelayedCleanupLeavesALiveTunnelAlone) {
  ASSERT_EQ(ask(connect_line()), kOk);
  engine_->take();
  EXPECT_FALSE(tunnel_->cleanup_orphans_unless_tunnel_up());
  EXPECT_TRUE(engine_->take().empty());
  EXPECT_EQ(ask(kStatus), R"({"ok":true,"error":null,"connected":true,"rx":0,"tx":0})"
                          "\n");

  ASSERT_EQ(ask(kDisconnect), kOk);
  engine_->take();
  EXPECT_TRUE(tunnel_->cleanup_orphans_unless_tunnel_up());
  EXPECT_EQ(engine_->take(), std::vector<std::string>{"cleanup"});
}

// The test's own user and a second real one, each with a token of their own.
class TunnelOwnerTest : public RequestHandlerTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a second real user";
    RequestHandlerTest::SetUp();
    ASSERT_TRUE(other_.ok());
    // The service reads the other user's token with that user's rights: let them into the root.
    ::chmod(root_.c_str(), 0755);
    write_token(other_.name(), kOtherToken);
    ::chown(token_file(other_.name()).c_str(), other_.uid(), other_.gid());
    engine_->on_start = [](std::string_view, bool) {
      tunnel::Tunnel t;
      t.counters.rx->store(812);
      return std::expected<tunnel::Tunnel, std::string>(std::move(t));
    };
  }

  std::string as_me(const std::string& request) { return ask(line_for(request)); }
  std::string as_other(const std::string& request) {
    return ask(line_for(request, kOtherToken), other_.uid());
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
    auto held = tunnel_->lock_tunnel_timeout(0ms);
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
  EXPECT_EQ(tunnel_->last_activity(), t0);
  EXPECT_EQ(log(), logged);  // no time lines
  EXPECT_EQ(as_me("\"Status\""), kUp);

  // The other user's Status does not keep the tunnel past its idle cut.
  clock_.unix = t0 + 80;
  EXPECT_EQ(as_other("\"Status\""), kAuthFailed);
  clock_.unix = t0 + 86;
  tunnel_->idle_check();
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
  auto held = std::make_optional(tunnel_->lock_tunnel_timeout(0ms));
  ASSERT_TRUE(*held);
  const int sleeps = clock_.sleeps.load();
  auto waiting = std::async(std::launch::async, [this] { return as_other(kOtherConnect); });
  ASSERT_TRUE(test_support::eventually([&] { return clock_.sleeps.load() > sleeps; }, 10s));
  // My Connect ends while the other one waits: the tunnel is mine when it gets the lock.
  tunnel::Tunnel mine;
  mine.counters.rx->store(812);
  (**held).put(std::move(mine), ::getuid());
  held.reset();
  EXPECT_EQ(waiting.get(), kAuthFailed);
  EXPECT_TRUE(engine_->take().empty());
  EXPECT_EQ(as_me("\"Status\""), kUp);
}

}  // namespace
