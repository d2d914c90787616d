#pragma once
// Error texts carry their number the way the system prints it, "<message> (os error <n>)", so a
// report can be matched to its code whatever the language of the message.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// `message` followed by " (os error <code>)".
std::string with_os_error(std::string_view message, std::int64_t code);

}  // namespace tarnwick::platform
