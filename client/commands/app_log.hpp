#pragma once
// The client's own log, %APPDATA%\Tarnwick\app.log in the places handed in: what the page asks to keep, and
// what the client itself notes that the page is not told.
#include <chrono>
#include <cstddef>
#include <string_view>

#include "platform/paths/paths.hpp"

namespace tarnwick::commands {

// The longest message one line takes, in bytes; the rest of a longer one is dropped.
inline constexpr std::size_t kMaxLogMessage = 8192;

// Appends "[<secs>s] <msg>\n", the message cut to kMaxLogMessage bytes at a character's start;
// the log is first moved aside to app.log.old when it has grown past the service log's rotation
// size. Every failure loses the line silently.
void write_app_log(const platform::Places& places, std::string_view msg,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tarnwick::commands
