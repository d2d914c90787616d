#pragma once
// The network around the tunnel's adapter "Tarnwick": its address, the routes that lead traffic
// into it (and, for a full tunnel, the host route that keeps the server outside it), its DNS
// server; their removal; and the clean-up of what an earlier run of the service left behind.
// Everything goes through the system's tools (netsh, route, PowerShell) and the tool runner,
// one command after another on the calling thread, with the tools of the Places handed in; the
// command lines and the clean-up's findings go to the log handed in.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/paths/paths.hpp"
#include "service/log/service_log.hpp"
#include "service/tunnel/config.hpp"
#include "service/tunnel/route_watch.hpp"

namespace tarnwick::tunnel {

// A tunnel is full when any allowed prefix has length 0, whatever its address.
bool is_full_tunnel(const TunnelConfig& config);

// Sets address, routes and DNS, and checks the full-tunnel routes. The error is the failed step's
// text unchanged; steps already done are left in place for teardown_network to undo.
std::expected<void, std::string> configure_network(const platform::Places& places,
                                                   const service_log::Log& log, const TunnelConfig& config);

// Puts the full tunnel's host route to the server on the current default route again, as
// configure_network made it (the old one goes first), once the default route has changed under
// the tunnel. Does nothing when there is no default route. Never fails.
void renew_server_host_route(const platform::Places& places, const service_log::Log& log,
                             const Endpoint& server);

// For a full tunnel, the watch that renews the host route to the server whenever the default
// route changes, from now until it is dropped (before teardown_network). Nothing for a split
// tunnel, or when the watch cannot start (logged).
std::unique_ptr<DefaultRouteWatch> keep_server_route(const platform::Places& places,
                                                     const service_log::Log& log, const TunnelConfig& config);

// Removes the routes, the server's host route and the DNS setting again; every failure is dropped.
void teardown_network(const platform::Places& places, const service_log::Log& log,
                      const TunnelConfig& config);

// Removes the full-tunnel routes left on the adapter "Tarnwick", its DNS server, the host route
// to the server that a run which never tore its tunnel down noted, and a leftover adapter of that
// name. Never
// fails; reports through the service log only.
void cleanup_orphans(const platform::Places& places, const service_log::Log& log);

// The gateway of the lowest-metric IPv4 default route in `netsh interface ipv4 show route`'s
// listing (already decoded): the sixth word of the first line, among the lowest metric, whose
// fourth word is "0.0.0.0/0" and sixth an IPv4 address; an unreadable metric counts as 1000.
std::optional<std::string> default_gateway(std::string_view listing);

}  // namespace tarnwick::tunnel
