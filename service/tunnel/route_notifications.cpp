/*
 * Opens a non-blocking rtnetlink socket joined to multicast groups, and empties it by handing each
 * datagram to a caller's test, such as tells_default_route_change.
 */
#include "service/tunnel/route_notifications.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "platform/errors/os_error.hpp"

namespace tarnwick::tunnel {

std::expected<platform::Descriptor, std::string> open_route_notifications(std::uint32_t groups) {
  platform::Descriptor notifications(
      ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!notifications.valid()) return std::unexpected(platform::os_error_text(errno));
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // Binding with nl_groups set is what subscribes the socket to those notification groups.
  address.nl_groups = groups;
  if (::bind(notifications.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(platform::os_error_text(errno));
  return notifications;
}

bool drain_route_notifications(const platform::Descriptor& notifications,
                               bool (*tells)(std::span<const std::uint8_t> datagram)) {
  alignas(nlmsghdr) std::array<std::uint8_t, 16384> buffer;
  bool told = false;
  while (true) {
    const ssize_t got = ::recv(notifications.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    // ENOBUFS means the kernel dropped notifications that may have told, so the answer becomes
    // true and reading goes on.
    if (got < 0 && errno == ENOBUFS) {
      told = true;
      continue;
    }
    // An empty queue (EAGAIN), any other error or a zero-length read ends the drain.
    if (got <= 0) return told;
    // tells runs before the ||, so every datagram is tested even once told is true.
    told = tells({buffer.data(), static_cast<std::size_t>(got)}) || told;
  }
}

}  // namespace tarnwick::tunnel
