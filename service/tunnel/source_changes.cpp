#include "service/tunnel/source_changes.hpp"

#include <linux/rtnetlink.h>

#include <utility>

#include "service/tunnel/route_notifications.hpp"

namespace tarnwick::tunnel {

std::expected<SourceChanges, std::string> SourceChanges::open() {
  // Only these groups: whatever arrives is an IPv4 address or route added, changed or removed, or
  // a link's state. A link that goes down takes its routes without a route notice.
  auto notifications = open_route_notifications(RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_LINK);
  if (!notifications) return std::unexpected(std::move(notifications.error()));
  return SourceChanges(std::move(*notifications));
}

bool SourceChanges::drain() {
  return drain_route_notifications(notifications_, [](std::span<const std::uint8_t>) { return true; });
}

}  // namespace tarnwick::tunnel
