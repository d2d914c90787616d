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

// The French message of the system for a Windows error number, with the number:
// "<message> (os error <n>)".
std::string windows_error_text(std::uint32_t code);

// An Error for the number, its text optionally led by what it is about ("<subject> : <text>").
Error make_error(std::uint32_t code, const std::string& subject = {});

}  // namespace tarnwick::wintun
