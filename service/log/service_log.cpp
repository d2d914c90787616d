#include "service/log/service_log.hpp"

namespace tarnwick::service_log {

void Log::write(std::string_view message) const noexcept { line_log::write(place_, message); }

}  // namespace tarnwick::service_log
