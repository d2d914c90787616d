#pragma once
// The frame of tarnwick-service: console mode, life under the service manager, its controls,
// and the clean-ups at start, 60 seconds later and after each resume from sleep. Each thread of
// the service, its owner, and the order of the locks: service/THREADS.md.
#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/paths/paths.hpp"
#include "service/log/service_log.hpp"
#include "service/server/request_server.hpp"

namespace tarnwick::service {

inline constexpr std::uint32_t kControlsAccepted = 0x45;  // stop, shutdown, power events
// The service-specific exit code of a service that stopped because its request port could not be
// bound; the service log says why.
inline constexpr std::uint32_t kExitRequestPortUnavailable = 1;

// The process's entry; returns its exit code.
int service_entry(int argc, char** argv);

// The control handler: sets the stop flag for stop and shutdown, starts a resume thread (through
// `start_resume`) for the three resume events; answers 0 or 120 (not implemented).
std::uint32_t on_service_control(std::uint32_t control, std::uint32_t event_type, StopSignal& stop,
                                 const std::function<void()>& start_resume);

// The service routine the dispatcher runs: one request server on one runtime, and the clean-ups
// at start, 60 seconds later and after each resume, all on the one tunnel the server serves; all
// of them write to `log`.
void run_service(const platform::Places& places, const service_log::Log& log,
                 std::vector<std::string> arguments);

// Body of each resume thread: logs the wake-up and cuts the tunnel.
void on_resume(const service_log::Log& log, TunnelKeeper& tunnel);

// Body of the thread started once at service start: the orphan clean-up a minute later, unless
// `stop` is asked first.
void deferred_cleanup(const service_log::Log& log, TunnelKeeper& tunnel, std::stop_token stop);

}  // namespace tarnwick::service
