#include "platform/errors/os_error.hpp"

namespace tarnwick::platform {

std::string with_os_error(std::string_view message, std::int64_t code) {
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

std::string system_error_text(int error) { return std::system_category().message(error); }

std::string system_error_text(const std::error_code& error) { return error.message(); }

std::string os_error_text(int error) { return with_os_error(system_error_text(error), error); }

std::string os_error_text(const std::error_code& error) {
  return with_os_error(system_error_text(error), error.value());
}

}  // namespace tarnwick::platform
