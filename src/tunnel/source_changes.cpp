#include "src/tunnel/source_changes.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/errors/os_error.hpp"

namespace tarnwick::tunnel {

std::expected<SourceChanges, std::string> SourceChanges::open() {
  platform::Descriptor notifications(
      ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!notifications.valid()) return std::unexpected(platform::os_error_text(errno));
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // Only these two groups: whatever arrives is an IPv4 address or route added, changed or removed.
  address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(notifications.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(platform::os_error_text(errno));
  return SourceChanges(std::move(notifications));
}

bool SourceChanges::drain() {
  alignas(nlmsghdr) std::array<std::uint8_t, 16384> buffer;
  bool changed = false;
  while (true) {
    const ssize_t got = ::recv(notifications_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    // Notifications were dropped for want of room: any of them may have been a change.
    if (got > 0 || (got < 0 && errno == ENOBUFS)) {
      changed = true;
      continue;
    }
    return changed;
  }
}

}  // namespace tarnwick::tunnel
