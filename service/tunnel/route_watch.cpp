#include "service/tunnel/route_watch.hpp"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "platform/errors/os_error.hpp"
#include "service/tunnel/netlink_attributes.hpp"
#include "service/tunnel/route_notifications.hpp"

namespace tarnwick::tunnel {
namespace {

// A link that comes up brings its address, its own routes and then the default route within a
// moment; one renewal for all of it is enough, and it should not keep the traffic waiting long.
constexpr std::chrono::milliseconds kSettle{200};

// The routing table of a route message: the header's, or the RTA_TABLE attribute that carries
// tables beyond 255.
std::uint32_t table_of(const rtmsg& route, std::span<const std::uint8_t> attributes) {
  return u32_attribute(attributes, RTA_TABLE).value_or(route.rtm_table);
}

// A link gone, or one whose state changed: up or down, its carrier, or all of it at once (a new
// link; the kernel names no flag for a change of carrier). A change of other flags alone, such
// as a capture's promiscuous mode, moves no route.
bool is_link_state_change(std::uint16_t type, std::span<const std::uint8_t> payload) {
  if (type == RTM_DELLINK) return true;
  if (type != RTM_NEWLINK) return false;
  const auto link = read_at<ifinfomsg>(payload, 0);
  if (!link) return false;
  return link->ifi_change == 0 || (link->ifi_change & (IFF_UP | IFF_RUNNING | IFF_LOWER_UP)) != 0;
}

bool is_default_route_change(std::uint16_t type, std::span<const std::uint8_t> payload) {
  if (is_link_state_change(type, payload)) return true;
  if (type != RTM_NEWROUTE && type != RTM_DELROUTE) return false;
  const auto route = read_at<rtmsg>(payload, 0);
  if (!route || route->rtm_family != AF_INET || route->rtm_dst_len != 0) return false;
  const std::size_t header = NLMSG_ALIGN(sizeof(rtmsg));
  const auto attributes = payload.size() > header ? payload.subspan(header) : std::span<const std::uint8_t>{};
  return table_of(*route, attributes) == RT_TABLE_MAIN;
}

// Why a socket that poll reports broken is: its own pending error, else what poll said of it.
int broken_socket_error(int socket, short revents) {
  if (revents & POLLNVAL) return EBADF;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) return error;
  return EPIPE;  // hung up without an error of its own
}

}  // namespace

bool tells_default_route_change(std::span<const std::uint8_t> datagram) {
  std::size_t at = 0;
  while (const auto header = read_at<nlmsghdr>(datagram, at)) {
    if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > datagram.size() - at) return false;
    const auto payload = datagram.subspan(at + NLMSG_HDRLEN, header->nlmsg_len - NLMSG_HDRLEN);
    if (is_default_route_change(header->nlmsg_type, payload)) return true;
    at += NLMSG_ALIGN(header->nlmsg_len);
  }
  return false;
}

std::expected<std::unique_ptr<DefaultRouteWatch>, std::string> DefaultRouteWatch::start(
    const service_log::Log& log, std::function<void()> changed) {
  auto notifications = open_route_notifications(RTMGRP_IPV4_ROUTE | RTMGRP_LINK);
  if (!notifications) return std::unexpected(std::move(notifications.error()));
  return start_on(log, std::move(*notifications), std::move(changed));
}

std::expected<std::unique_ptr<DefaultRouteWatch>, std::string> DefaultRouteWatch::start_on(
    const service_log::Log& log, platform::Descriptor notifications, std::function<void()> changed) {
  platform::Descriptor stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop.valid()) return std::unexpected(platform::os_error_text(errno));
  return std::unique_ptr<DefaultRouteWatch>(
      new DefaultRouteWatch(log, std::move(notifications), std::move(stop), std::move(changed)));
}

DefaultRouteWatch::DefaultRouteWatch(const service_log::Log& log, platform::Descriptor notifications,
                                     platform::Descriptor stop, std::function<void()> changed)
    : log_(log),
      notifications_(std::move(notifications)),
      stop_(std::move(stop)),
      changed_(std::move(changed)),
      thread_([this] { run(); }) {}

DefaultRouteWatch::~DefaultRouteWatch() {
  const std::uint64_t one = 1;
  // An eventfd write of 1 fails only when the counter is full, which a stop already signalled.
  (void)!::write(stop_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void DefaultRouteWatch::log_stop(int error) const {
  log_.write("surveillance des routes arrêtée : " + platform::os_error_text(error));
}

void DefaultRouteWatch::run() {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> due;
  while (true) {
    int wait = -1;
    if (due) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
      wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd fds[2] = {{notifications_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      log_stop(errno);
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      if (drain_route_notifications(notifications_, tells_default_route_change) && !due)
        due = Clock::now() + kSettle;
    } else if (fds[0].revents != 0) {
      log_stop(broken_socket_error(notifications_.get(), fds[0].revents));
      return;  // nothing more will come
    }
    if (due && Clock::now() >= *due) {
      due.reset();
      changed_();
    }
  }
}

}  // namespace tarnwick::tunnel
