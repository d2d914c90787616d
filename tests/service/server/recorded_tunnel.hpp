#pragma once
// What the request server's tests stand the one tunnel on: a clock the test drives, and an engine
// that records what it is asked, its starts succeeding unless told otherwise.
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "service/server/clock.hpp"
#include "service/server/tunnel_keeper.hpp"
#include "service/tunnel/runtime.hpp"

namespace tarnwick::test_support {

// Wall-clock seconds set by the test; monotonic time that moves only when someone sleeps.
class DrivenClock final : public service::Clock {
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
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let the other threads move
  }
};

// Where the engine last found the runtime's context, so that reading it is not optimised away.
inline const void* volatile runtime_seen = nullptr;

// Records what the server asks of the tunnel engine; starts succeed unless told otherwise.
struct RecordingEngine {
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

// The engine of a keeper that asks `engine`; a stop records the tunnel's received bytes.
inline service::TunnelEngine recorded_by(const std::shared_ptr<RecordingEngine>& engine) {
  service::TunnelEngine tunnels;
  tunnels.start = [engine](tunnel::Runtime* runtime, std::string_view config, bool kill_switch) {
    // As the real engine does: a runtime already freed is then reported by AddressSanitizer.
    if (runtime != nullptr) runtime_seen = &runtime->context();
    engine->record("start " + std::string(config) + (kill_switch ? " ks" : ""));
    if (engine->on_start) return engine->on_start(config, kill_switch);
    return std::expected<tunnel::Tunnel, std::string>(tunnel::Tunnel{});
  };
  tunnels.stop = [engine](tunnel::Tunnel t) {
    engine->record("stop " + std::to_string(t.counters.rx->load()));
  };
  tunnels.cleanup_orphans = [engine] { engine->record("cleanup"); };
  return tunnels;
}

// The token is taken from the profile of the user behind the connection: the one running the test.
inline const std::string kMe = [] {
  const passwd* entry = ::getpwuid(::getuid());
  return std::string(entry != nullptr ? entry->pw_name : "");
}();
inline const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kInternalFailure =
    "{\"ok\":false,\"error\":\"erreur interne du service\",\"connected\":null,\"rx\":null,\"tx\":null}\n";

inline std::string line_for(const std::string& request, const std::string& auth = kToken) {
  return "{\"auth\":\"" + auth + "\",\"request\":" + request + "}\n";
}
inline const std::string kStatus = line_for("\"Status\"");
inline const std::string kDisconnect = line_for("\"Disconnect\"");
inline std::string connect_line(const std::string& config = "cfg") {
  return line_for("{\"Connect\":{\"config\":\"" + config + "\",\"killswitch\":false}}");
}

// The request token of `profile` under the users' folder of `root`, where the service looks for it.
inline std::filesystem::path token_file(const std::filesystem::path& root, const std::string& profile) {
  return root / "users" / profile / ".config" / "Tarnwick" / "ipc_token";
}
inline void write_token(const std::filesystem::path& root, const std::string& profile,
                        const std::string& content) {
  const auto path = token_file(root, profile);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A Connect whose tunnel start holds the lock until released.
struct HeldConnect {
  std::promise<void> entered;
  std::promise<void> release;
  std::future<std::string> reply;
};
// Sends the Connect with `send` on a thread of its own; returns once its start holds the lock,
// which then builds a tunnel that has received 7 bytes.
inline std::unique_ptr<HeldConnect> hold_lock_with_connect(RecordingEngine& engine,
                                                           std::function<std::string()> send) {
  auto held = std::make_unique<HeldConnect>();
  auto release = held->release.get_future().share();
  auto* entered = &held->entered;
  engine.on_start = [entered, release](std::string_view, bool) {
    entered->set_value();
    release.wait();
    tunnel::Tunnel t;
    t.counters.rx->store(7);
    return std::expected<tunnel::Tunnel, std::string>(std::move(t));
  };
  held->reply = std::async(std::launch::async, std::move(send));
  held->entered.get_future().wait();
  return held;
}

inline std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace tarnwick::test_support
