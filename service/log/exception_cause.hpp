#pragma once
// The cause of an exception caught with `catch (...)`, for the service log.
#include <string_view>

#include "service/log/service_log.hpp"

namespace tarnwick::service_log {

// Appends one line to `log`: `lead` followed by the what() of the exception being handled, or by
// "exception inconnue" when it is no std::exception. Only to be called inside a handler; never
// throws, so that a handler that must not fail may call it.
void write_exception_cause(const Log& log, std::string_view lead) noexcept;

}  // namespace tarnwick::service_log
