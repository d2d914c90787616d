#include "service/server/tunnel_keeper.hpp"

#include <utility>

#include "protocol/failure_codes.hpp"
#include "service/tunnel/network_config.hpp"

namespace tarnwick::service {

TunnelEngine TunnelEngine::real(const platform::Places& places, const service_log::Log& log) {
  return TunnelEngine{
      .start = [places, &log](tunnel::Runtime* runtime, std::string_view config,
                              bool kill_switch) -> std::expected<tunnel::Tunnel, std::string> {
        if (runtime == nullptr) return std::unexpected(std::string("socket asio : aucun runtime asynchrone"));
        return tunnel::start_tunnel(*runtime, places, log, config, kill_switch);
      },
      .stop = [](tunnel::Tunnel t) { tunnel::stop_tunnel(std::move(t)); },
      .cleanup_orphans = [places, &log] { tunnel::cleanup_orphans(places, log); },
  };
}

TunnelKeeper::TunnelKeeper(TunnelEngine engine, const platform::Places& places, const service_log::Log& log,
                           tunnel::Runtime* runtime, Clock& clock)
    : engine_(std::move(engine)), places_(places), log_(log), runtime_(runtime), clock_(&clock) {}

std::expected<TunnelSlot::Guard, std::string> TunnelKeeper::lock_tunnel_timeout(
    std::chrono::milliseconds deadline) {
  const auto busy = [] { return std::unexpected(std::string(failure::kServiceBusy)); };
  const auto until = clock_->monotonic_now() + deadline;
  for (;;) {
    {
      auto guard = slot_.try_lock();
      // Looked at under the lock: whoever saw the keeper still serving holds it, and the host's
      // final stop of the tunnel, which takes the lock, waits for them before it frees anything.
      if (guard && stopped_.load(std::memory_order_acquire)) return busy();
      if (guard && !guard->poisoned()) return std::move(*guard);
      if (guard) break;  // poisoned for good: the lock is not tried again
      if (clock_->monotonic_now() >= until) return busy();
    }
    clock_->sleep_for(kLockRetryPause);
  }
  // A poisoned lock answers busy at the deadline all the same; the wait only looks out for the
  // stop, which ends it at once.
  while (clock_->monotonic_now() < until && !stopped_.load(std::memory_order_acquire)) {
    clock_->sleep_for(kLockRetryPause);
  }
  return busy();
}

void TunnelKeeper::stop_current_tunnel() {
  auto guard = slot_.lock();
  if (auto old = guard.take()) engine_.stop(std::move(*old));
}

void TunnelKeeper::idle_check() {
  const auto now = clock_->unix_seconds();
  if (now - last_activity_.load(std::memory_order_relaxed) < kIdleCutSeconds) return;
  auto guard = slot_.try_lock();
  if (!guard || guard->poisoned()) return;
  if (auto old = guard->take()) {
    engine_.stop(std::move(*old));
    log_.write("aucun client depuis 45 s — tunnel coupé");
  }
}

bool TunnelKeeper::cleanup_orphans_unless_tunnel_up() {
  auto guard = slot_.lock();
  if (guard.tunnel()) return false;
  engine_.cleanup_orphans();
  return true;
}

void TunnelKeeper::note_activity() {
  last_activity_.store(clock_->unix_seconds(), std::memory_order_relaxed);
}

std::int64_t TunnelKeeper::last_activity() const { return last_activity_.load(std::memory_order_relaxed); }

// With release order, so that a request which takes the tunnel lock after the host's final stop
// of the tunnel sees it.
void TunnelKeeper::stop_serving() { stopped_.store(true, std::memory_order_release); }

}  // namespace tarnwick::service
