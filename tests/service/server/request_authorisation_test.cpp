// Who has a request carried out: the envelope, the caller's token and the tunnel's owner decide
// the reply, asked of the handler as a request line, with no connection in between.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "service/server/request_handler.hpp"
#include "tests/support/service_folders.hpp"
#include "tests/support/service_replies.hpp"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::request_protocol;
using namespace tarnwick::service;
using namespace std::chrono_literals;
using tarnwick::test_support::replies::kAuthFailed;
using tarnwick::test_support::replies::kDown;
using tarnwick::test_support::replies::kInvalid;
using tarnwick::test_support::replies::kOk;

namespace {

// Time that stands still: lock waits end at once, timing lines say 0 ms.
class StillClock final : public Clock {
 public:
  std::int64_t unix_seconds() override { return 1'700'000'000; }
  std::chrono::steady_clock::time_point monotonic_now() override { return {}; }
  void sleep_for(std::chrono::milliseconds) override {}
};

const std::string kToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

std::string envelope(const std::string& request, const std::string& auth = kToken) {
  return "{\"auth\":\"" + auth + "\",\"request\":" + request + "}";
}
// A Status envelope of exactly `size` bytes, padded by a member the reader skips.
std::string status_padded_to(std::size_t size) {
  const std::string head = "{\"auth\":\"" + kToken + "\",\"request\":\"Status\",\"pad\":\"";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}
const std::string kStatus = "\"Status\"";
const std::string kDisconnect = "\"Disconnect\"";
const std::string kConnect = R"({"Connect":{"config":"cfg","killswitch":false}})";

enum class Slot { empty, mine, theirs };

class RequestAuthorisationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    const fs::path token = folders_.users() / me->pw_name / ".config" / "Tarnwick" / "ipc_token";
    fs::create_directories(token.parent_path());
    std::ofstream(token, std::ios::binary | std::ios::trunc) << kToken;
  }

  // A tunnel of its own for each case, its slot as `slot` says, its engine noting its calls.
  std::unique_ptr<TunnelKeeper> tunnel_with(Slot slot) {
    TunnelEngine engine;
    engine.start = [this](tunnel::Runtime*, std::string_view config, bool) {
      calls_.push_back("start " + std::string(config));
      return std::expected<tunnel::Tunnel, std::string>(tunnel::Tunnel{});
    };
    engine.stop = [this](tunnel::Tunnel) { calls_.push_back("stop"); };
    engine.cleanup_orphans = [this] { calls_.push_back("cleanup"); };
    auto keeper =
        std::make_unique<TunnelKeeper>(std::move(engine), folders_.places(), folders_.log(), nullptr, clock_);
    if (slot != Slot::empty) {
      tunnel::Tunnel standing;
      standing.counters.rx->store(5);
      auto guard = keeper->lock_tunnel_timeout(0ms);
      EXPECT_TRUE(guard);
      if (guard) guard->put(std::move(standing), slot == Slot::mine ? kMe : kOther);
    }
    return keeper;
  }

  const uid_t kMe = ::getuid();
  const uid_t kOther = ::getuid() + 1;      // only compared with: needs no account
  const uid_t kNoAccount = 3'999'999'999u;  // a user the system does not know: no token
  test_support::ServicePlaces folders_{"tw-auth"};
  StillClock clock_;
  std::vector<std::string> calls_;  // the answer runs on the test's thread: no lock needed
};

TEST_F(RequestAuthorisationTest, TheTokenOfTheCallerAndTheTunnelsOwnerDecideTheReply) {
  const std::string up = R"({"ok":true,"error":null,"connected":true,"rx":5,"tx":0})"
                         "\n";
  const struct {
    const char* what;
    std::string line;
    std::optional<uid_t> caller;
    Slot slot;
    std::string reply;
    std::vector<std::string> calls;  // what the engine was asked; a refusal asks nothing
  } rows[] = {
      {"status, no tunnel", envelope(kStatus), kMe, Slot::empty, kDown, {}},
      {"status of my tunnel", envelope(kStatus), kMe, Slot::mine, up, {}},
      {"my connect replaces my tunnel",
       envelope(kConnect),
       kMe,
       Slot::mine,
       kOk,
       {"stop", "cleanup", "start cfg"}},
      {"my disconnect", envelope(kDisconnect), kMe, Slot::mine, kOk, {"stop"}},
      {"status of another's tunnel", envelope(kStatus), kMe, Slot::theirs, kAuthFailed, {}},
      {"disconnect of another's tunnel", envelope(kDisconnect), kMe, Slot::theirs, kAuthFailed, {}},
      {"connect over another's tunnel", envelope(kConnect), kMe, Slot::theirs, kAuthFailed, {}},
      {"wrong token", envelope(kStatus, "wrong"), kMe, Slot::empty, kAuthFailed, {}},
      {"token and a space", envelope(kStatus, kToken + " "), kMe, Slot::empty, kAuthFailed, {}},
      {"token cut short", envelope(kStatus, kToken.substr(1)), kMe, Slot::empty, kAuthFailed, {}},
      {"empty token", envelope(kConnect, ""), kMe, Slot::empty, kAuthFailed, {}},
      {"caller unknown", envelope(kConnect), std::nullopt, Slot::empty, kAuthFailed, {}},
      {"caller without an account", envelope(kConnect), kNoAccount, Slot::empty, kAuthFailed, {}},
      {"not an envelope", "{\"auth\":1}", kMe, Slot::empty, kInvalid, {}},
      {"not an envelope, caller unknown", "garbage", std::nullopt, Slot::theirs, kInvalid, {}},
      {"connect without its members", envelope("\"Connect\""), kMe, Slot::empty, kInvalid, {}},
      {"at the length bound", status_padded_to(kMaxRequestLine), kMe, Slot::empty, kDown, {}},
      {"a byte over the bound", status_padded_to(kMaxRequestLine + 1), kMe, Slot::empty, kInvalid, {}},
  };
  for (const auto& row : rows) {
    auto tunnel = tunnel_with(row.slot);
    const auto logged = folders_.service_log();
    EXPECT_EQ(answer(row.line, row.caller, *tunnel), row.reply) << row.what;
    EXPECT_EQ(std::exchange(calls_, {}), row.calls) << row.what;
    // Only a request carried out counts as activity, and only it has a timing line.
    const bool carried_out = row.reply != kAuthFailed && row.reply != kInvalid;
    EXPECT_EQ(tunnel->last_activity(), carried_out ? clock_.unix_seconds() : 0) << row.what;
    EXPECT_EQ(folders_.service_log() != logged, carried_out) << row.what;
  }
}

}  // namespace
