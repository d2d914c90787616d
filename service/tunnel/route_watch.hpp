#pragma once
// Notice of changes to the system's IPv4 default routes, from the kernel's route and link
// notifications (rtnetlink), for a full tunnel that must keep its host route to the server on
// whatever the default route is now: a link that went down took that route with it, and the new
// default route may lead elsewhere.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "platform/files/descriptor.hpp"
#include "service/log/service_log.hpp"

namespace tarnwick::tunnel {

// Calls `changed` on a thread of its own after IPv4 default routes of the main table were added
// or removed, or a link went up or down or went away (the kernel drops the routes of a link that
// goes down without a route notice), and after notifications were lost. A burst of changes, as a
// link coming up makes, is one call once it has settled. Destroying it ends the thread; a call under way
// finishes first.
class DefaultRouteWatch {
 public:
  // The error is the system's text for the socket that could not be opened. `log`, which outlives
  // the watch, is told when the watch ends on its own.
  static std::expected<std::unique_ptr<DefaultRouteWatch>, std::string> start(const service_log::Log& log,
                                                                              std::function<void()> changed);
  // The same on a socket already open, which the watch then owns; start() gives it the kernel's.
  // A socket that breaks ends the watch with a line in the service log.
  static std::expected<std::unique_ptr<DefaultRouteWatch>, std::string> start_on(
      const service_log::Log& log, platform::Descriptor notifications, std::function<void()> changed);
  ~DefaultRouteWatch();
  DefaultRouteWatch(const DefaultRouteWatch&) = delete;
  DefaultRouteWatch& operator=(const DefaultRouteWatch&) = delete;

 private:
  DefaultRouteWatch(const service_log::Log& log, platform::Descriptor notifications,
                    platform::Descriptor stop, std::function<void()> changed);
  // Without this line the full tunnel's host route silently stops following the default route.
  void log_stop(int error) const;
  void run();

  const service_log::Log& log_;
  platform::Descriptor notifications_;
  platform::Descriptor stop_;
  std::function<void()> changed_;
  std::jthread thread_;  // last: it starts once everything it uses is in place
};

// Whether a datagram of route and link notifications tells of an IPv4 default route of the main
// table added or removed, or of a link whose state changed or that went away. Malformed or
// truncated messages tell nothing.
bool tells_default_route_change(std::span<const std::uint8_t> datagram);

}  // namespace tarnwick::tunnel
