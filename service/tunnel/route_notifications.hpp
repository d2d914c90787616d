#pragma once
// The kernel's route and address notifications (rtnetlink), as both the default-route watch and
// the packet loop's source-address check read them.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/files/descriptor.hpp"

namespace tarnwick::tunnel {

// A non-blocking rtnetlink socket joined to the multicast `groups` (RTMGRP_* bits); the error is
// the system's text.
std::expected<platform::Descriptor, std::string> open_route_notifications(std::uint32_t groups);

// Reads every datagram waiting on `notifications` and never blocks. True when `tells` said yes of
// one of them, or when notifications were dropped for want of room: any of those may have told.
bool drain_route_notifications(const platform::Descriptor& notifications,
                               bool (*tells)(std::span<const std::uint8_t> datagram));

}  // namespace tarnwick::tunnel
