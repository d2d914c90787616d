#pragma once
// Notice that the source address the system picks for the server may have changed: the kernel's
// IPv4 address and route notifications and its link notifications (rtnetlink), read whenever the
// packet loop asks. Another uplink, a new lease, a better default route or a link gone down all
// come as one of these.
#include <expected>
#include <string>
#include <utility>

#include "platform/files/descriptor.hpp"

namespace tarnwick::tunnel {

class SourceChanges {
 public:
  // The error is the system's text for the socket that could not be opened.
  static std::expected<SourceChanges, std::string> open();

  // Whether an address, a route or a link changed (or notifications were lost) since the last
  // call.
  // Reads every notification waiting and never blocks.
  bool drain();

 private:
  explicit SourceChanges(platform::Descriptor notifications) : notifications_(std::move(notifications)) {}
  platform::Descriptor notifications_;
};

}  // namespace tarnwick::tunnel
