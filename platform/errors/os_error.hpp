#pragma once
// Error texts carry their number the way the system prints it, "<message> (os error <n>)", so a
// report can be matched to its code whatever the language of the message.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnwick::platform {

// `message` followed by " (os error <code>)".
std::string with_os_error(std::string_view message, std::int64_t code);

// The system's text for an errno value ("No such file or directory"): the one way this code
// turns a system error into words, so that the same cause reads the same everywhere.
std::string system_error_text(int error);
// The same for an error code, as the standard library's file functions report one.
std::string system_error_text(const std::error_code& error);

// The same with its number, as errors carry it: "No such file or directory (os error 2)".
std::string os_error_text(int error);
std::string os_error_text(const std::error_code& error);

}  // namespace tarnwick::platform
