#pragma once
// The service log, one stamped line per call, "[seconds] message\n", written by every module of
// the service.
#include <string_view>

namespace tarnwick::service_log {

// Appends one line "[seconds] message\n" to the service log, its folder made first.
void write(std::string_view message) noexcept;

}  // namespace tarnwick::service_log
