#pragma once
// The error of a failed call into the packet-tunnel library: its Windows error number and the
// French text that goes into the service's messages, "<message> (os error <n>)".
#include <cstdint>
#include <string>

namespace tarnwick::wintun {

struct Error {
  std::uint32_t code = 0;
  std::string text;
};

// The error numbers callers act on.
inline constexpr std::uint32_t error_file_not_found = 2;
inline constexpr std::uint32_t error_invalid_handle = 6;
inline constexpr std::uint32_t error_handle_eof = 38;
inline constexpr std::uint32_t error_invalid_parameter = 87;
inline constexpr std::uint32_t error_buffer_overflow = 111;
inline constexpr std::uint32_t error_module_not_found = 126;
inline constexpr std::uint32_t error_proc_not_found = 127;
inline constexpr std::uint32_t error_bad_library = 193;
inline constexpr std::uint32_t error_no_more_items = 259;

// The system's message for an error number, with the number.
std::string system_error_text(std::uint32_t code);

// An Error for the number, its text optionally led by what it is about ("<subject> : <text>").
Error make_error(std::uint32_t code, const std::string& subject = {});

}  // namespace tarnwick::wintun
