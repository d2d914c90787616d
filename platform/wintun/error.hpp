#pragma once
// The error of a failed call into the packet-tunnel library: its Windows error number and the
// French text that goes into the service's messages, "<message> (os error <n>)".
#include "platform/errors/win32_errors.hpp"

#include <cstdint>
#include <string>

namespace tarnwick::wintun {

struct Error {
  std::uint32_t code = 0;
  std::string text;
};

// The error numbers callers act on, by the names the tunnel and its tests know them under.
inline constexpr std::uint32_t error_file_not_found = platform::win32::kErrorFileNotFound;
inline constexpr std::uint32_t error_invalid_handle = platform::win32::kErrorInvalidHandle;
inline constexpr std::uint32_t error_handle_eof = platform::win32::kErrorHandleEof;
inline constexpr std::uint32_t error_invalid_parameter = platform::win32::kErrorInvalidParameter;
inline constexpr std::uint32_t error_buffer_overflow = platform::win32::kErrorBufferOverflow;
inline constexpr std::uint32_t error_module_not_found = platform::win32::kErrorModuleNotFound;
inline constexpr std::uint32_t error_proc_not_found = platform::win32::kErrorProcNotFound;
inline constexpr std::uint32_t error_bad_library = platform::win32::kErrorBadExeFormat;
inline constexpr std::uint32_t error_no_more_items = platform::win32::kErrorNoMoreItems;

// The system's message for an error number, with the number.
std::string system_error_text(std::uint32_t code);

// An Error for the number, its text optionally led by what it is about ("<subject> : <text>").
Error make_error(std::uint32_t code, const std::string& subject = {});

}  // namespace tarnwick::wintun
