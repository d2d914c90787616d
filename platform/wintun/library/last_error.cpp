#include "platform/wintun/library/last_error.hpp"

#include <cerrno>

#include "platform/wintun/library/wintun_abi.h"

namespace tarnwick::wintun_library {
namespace {
thread_local std::uint32_t current_error = 0;
}

void set_last_error(std::uint32_t code) noexcept { current_error = code; }

std::uint32_t last_error() noexcept { return current_error; }

std::uint32_t from_errno(int error) noexcept {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return TWTUN_ERROR_FILE_NOT_FOUND;
    case EPERM:
    case EACCES: return TWTUN_ERROR_ACCESS_DENIED;
    case ENOMEM:
    case ENOBUFS: return TWTUN_ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
    case ERANGE: return TWTUN_ERROR_INVALID_PARAMETER;
    case EBUSY: return TWTUN_ERROR_BUSY;
    case EEXIST: return TWTUN_ERROR_ALREADY_EXISTS;
    case EBADFD: return TWTUN_ERROR_HANDLE_EOF;
    case EOPNOTSUPP: return TWTUN_ERROR_NOT_SUPPORTED;
    default: return TWTUN_ERROR_GEN_FAILURE;
  }
}

std::uint32_t fail_with_errno(int error) noexcept {
  const std::uint32_t code = from_errno(error);
  set_last_error(code);
  return code;
}

}  // namespace tarnwick::wintun_library

extern "C" __attribute__((visibility("default"))) uint32_t twtun_last_error(void) {
  return tarnwick::wintun_library::last_error();
}
