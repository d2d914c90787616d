#include "platform/errors/os_error.hpp"

namespace tarnwick::platform {

std::string with_os_error(std::string_view message, std::int64_t code) {
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

}  // namespace tarnwick::platform
