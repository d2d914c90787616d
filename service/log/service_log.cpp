#include "service/log/service_log.hpp"

#include "lib/log/line_log.hpp"
#include "protocol/profile.hpp"

namespace tarnwick::service_log {

void write(std::string_view message) noexcept {
  try {
    // The service's places are not handed down to its log yet: read here, at every line, as before.
    line_log::write(profile::service_log(platform::places_from_environment()), message);
  } catch (...) {
    // Logging never fails the caller, not even when the log's place cannot be named.
  }
}

}  // namespace tarnwick::service_log
