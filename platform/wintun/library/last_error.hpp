#pragma once
// The calling thread's last error, as the library's callers read it after a failed call, and the
// translation of the kernel's errno values into the Windows numbers they expect.
#include <cstdint>

namespace tarnwick::wintun_library {

void set_last_error(std::uint32_t code) noexcept;
std::uint32_t last_error() noexcept;

// The Windows error number closest in meaning to a kernel errno value.
std::uint32_t from_errno(int error) noexcept;

// Sets the last error from an errno value; returns the Windows number.
std::uint32_t fail_with_errno(int error) noexcept;

}  // namespace tarnwick::wintun_library
