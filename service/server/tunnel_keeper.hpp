#pragma once
// The service's one tunnel and the rules for reaching it: the slot behind the tunnel lock, the
// lock's deadline policy, the time of the last authenticated request and the idle cut it drives,
// and the clean-up of an earlier run's leftovers that must not touch a live tunnel.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/paths/paths.hpp"
#include "service/log/service_log.hpp"
#include "service/server/clock.hpp"
#include "service/server/tunnel_slot.hpp"
#include "service/tunnel/tunnel.hpp"

namespace tarnwick::service {

// How tunnels are built and removed; the service uses the tunnel engine's own functions.
struct TunnelEngine {
  std::function<std::expected<tunnel::Tunnel, std::string>(tunnel::Runtime* runtime, std::string_view config,
                                                           bool kill_switch)>
      start;
  std::function<void(tunnel::Tunnel)> stop;
  std::function<void()> cleanup_orphans;

  // The real tunnel, its tools run in `places`, its steps noted in `log`, which outlives it.
  static TunnelEngine real(const platform::Places& places, const service_log::Log& log);
};

// A tunnel is cut once the last authenticated request is this old; the log line of the cut says
// "45 s", a text that log readers know byte for byte, so the two differ on purpose.
inline constexpr std::int64_t kIdleCutSeconds = 46;
inline constexpr std::chrono::milliseconds kLockRetryPause{50};

class TunnelKeeper {
 public:
  // `places` are the service's, where the users' request tokens are looked up; `log` is where the
  // requests and the idle cut are noted. `runtime` is what the engine builds tunnels on (the real
  // engine refuses a Connect without one). `places`, `log` and `clock` live as long as the keeper.
  TunnelKeeper(TunnelEngine engine, const platform::Places& places, const service_log::Log& log,
               tunnel::Runtime* runtime = nullptr, Clock& clock = Clock::system());
  TunnelKeeper(const TunnelKeeper&) = delete;
  TunnelKeeper& operator=(const TunnelKeeper&) = delete;

  // The held tunnel lock, or "SERVICE_BUSY" once the deadline has passed, or at once when
  // serving has stopped. A poisoned lock counts as not obtained.
  std::expected<TunnelSlot::Guard, std::string> lock_tunnel_timeout(std::chrono::milliseconds deadline);

  // Empties the slot and stops its tunnel, waiting for the lock as long as it takes (a poisoned
  // lock is still taken: the tunnel must not outlive the service).
  void stop_current_tunnel();

  // Cuts the tunnel once the last authenticated request is kIdleCutSeconds old, unless the lock
  // is busy or poisoned: it never waits for the lock.
  void idle_check();

  // The delayed clean-up of an earlier run's leftovers, which must not touch a tunnel a Connect
  // has brought up since: runs the orphan clean-up under the tunnel lock only while the slot is
  // empty. Returns whether it ran.
  bool cleanup_orphans_unless_tunnel_up();

  // An authenticated request came now: it keeps the tunnel from its idle cut.
  void note_activity();
  std::int64_t last_activity() const;

  // From now on no request is carried out: each lock_tunnel_timeout() answers SERVICE_BUSY, so
  // neither the engine nor the runtime it was given, which its owner may then free, is touched.
  void stop_serving();

  // Whether a tunnel of another user than `user` stands, seen without the lock.
  bool held_by_other_than(uid_t user) const { return slot_.held_by_other_than(user); }

  TunnelEngine& engine() { return engine_; }
  tunnel::Runtime* runtime() const { return runtime_; }
  Clock& clock() const { return *clock_; }
  const platform::Places& places() const { return places_; }
  const service_log::Log& log() const { return log_; }

 private:
  TunnelEngine engine_;
  const platform::Places& places_;
  const service_log::Log& log_;
  tunnel::Runtime* runtime_;
  Clock* clock_;
  TunnelSlot slot_;
  std::atomic<std::int64_t> last_activity_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace tarnwick::service
