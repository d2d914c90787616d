#pragma once
// Which interface the system's routing sends a datagram for an IPv4 address out of now, asked of
// the kernel (rtnetlink's route query), so that the tunnel's socket can be held to that uplink.
#include <cstdint>
#include <optional>
#include <span>

#include "lib/net/ip_address.hpp"

namespace tarnwick::tunnel {

// The index of the interface that the route to `destination` leaves by; nothing when the system
// has no route to it or cannot be asked.
std::optional<unsigned> outgoing_interface(const net::Ipv4Address& destination);

// The outgoing interface (RTA_OIF) that the kernel's answer to a route query names; nothing for an
// error message, another message, or one that is malformed or cut short.
std::optional<unsigned> outgoing_interface_in(std::span<const std::uint8_t> reply);

}  // namespace tarnwick::tunnel
