#include "service/log/exception_cause.hpp"

#include <exception>
#include <string>

#include "service/log/service_log.hpp"

namespace tarnwick::service_log {
namespace {

// The text stays valid while the caller's handler holds the exception.
const char* cause_of_current_exception() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "exception inconnue";
  }
}

}  // namespace

void write_exception_cause(const Log& log, std::string_view lead) noexcept {
  try {
    log.write(std::string(lead) + cause_of_current_exception());
  } catch (...) {
    // Without memory for the line, the cause is lost with it.
  }
}

}  // namespace tarnwick::service_log
