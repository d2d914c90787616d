#include "service/log/service_log.hpp"

#include "lib/log/line_log.hpp"
#include "protocol/profile.hpp"

namespace tarnwick::service_log {

void write(std::string_view message) noexcept {
  try {
    line_log::write(profile::service_log(), message);
  } catch (...) {
    // Logging never fails the caller, not even when the log's place cannot be named.
  }
}

}  // namespace tarnwick::service_log
