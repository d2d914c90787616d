#pragma once
// The note a full tunnel keeps of the server its host route leads to, written before that route
// is made and removed once the tunnel is torn down. A run of the service that ends without a
// teardown leaves it behind, so the next start's clean-up knows which route is its own: the route
// is made on the default interface, outside the adapter, and does not go away with it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/paths/paths.hpp"

namespace tarnwick::tunnel {

// <ProgramData>/Tarnwick/server_route: the server's address in dotted decimal and a line feed.
std::filesystem::path server_route_record_path(const platform::Places& places);

// Notes `server` (dotted decimal). A failure is dropped: the route is made all the same, and
// only a crash of this run would leave it.
void record_server_route(const platform::Places& places, std::string_view server);

// The address noted by a run that did not tear its tunnel down; nothing when there is no note or
// it is not a plain file holding one IPv4 address.
std::optional<std::string> recorded_server_route(const platform::Places& places);

void forget_server_route(const platform::Places& places);

}  // namespace tarnwick::tunnel
