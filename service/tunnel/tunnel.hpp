#pragma once
// The service's one tunnel: built from a configuration text on the service's runtime, and torn
// down again.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/paths/paths.hpp"
#include "platform/wfp/wfp.hpp"
#include "platform/wintun/binding.hpp"
#include "service/log/service_log.hpp"
#include "service/tunnel/config.hpp"
#include "service/tunnel/packet_loop.hpp"
#include "service/tunnel/route_watch.hpp"
#include "service/tunnel/runtime.hpp"

namespace tarnwick::tunnel {

// A running tunnel. Owned by the request server's slot and moved into stop_tunnel to end it.
// Dropped without stop_tunnel, it only lets go: its members go in reverse order, so the engine
// handle, declared first, is closed last, after the loop is detached and adapter and session
// released; the network configuration stays. Ending it is stop_tunnel's one teardown.
struct Tunnel {
  std::optional<wfp::EngineHandle> engine;  // only with the kill switch
  TunnelConfig config;
  LoopCounters counters;  // shared with the loop
  LoopTask task;
  std::shared_ptr<wintun::Adapter> adapter;
  std::shared_ptr<wintun::Session> session;
  std::unique_ptr<DefaultRouteWatch> route_watch;  // full tunnel only; stopped before the teardown
  platform::Places places;                         // whose tools configured the network, and undo it
  const service_log::Log* log = nullptr;  // its start's, which outlives it: the undoing goes there too
};

// Builds the tunnel, its packet loop on `runtime`; the error is a French text (or
// "NO_HANDSHAKE") that reaches the client unchanged. Each step is noted in `log`, which outlives
// the tunnel.
std::expected<Tunnel, std::string> start_tunnel(Runtime& runtime, const platform::Places& places,
                                                const service_log::Log& log, std::string_view config_text,
                                                bool kill_switch);

// Undoes everything start_tunnel set up; never fails.
void stop_tunnel(Tunnel tunnel);

// Whether this process may build a tunnel: effective uid 0, or CAP_NET_ADMIN in effect.
bool is_elevated();

}  // namespace tarnwick::tunnel
