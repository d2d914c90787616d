#pragma once
// Logs of one line an event: each line stamped with the second it was written, appended whole to
// a file that is moved aside once it has grown large.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::line_log {

// Rotation happens when the log is strictly larger than this.
inline constexpr std::uintmax_t kRotateBytes = 2'097'152;

// A log's file, the mode it is made with and the mode of the folders made for it.
struct LogPlace {
  std::filesystem::path file;
  mode_t folder_mode = 0700;
  mode_t file_mode = 0600;
};

// "[<seconds><unit>] <message>\n": whole seconds since 1970 at `now`, 0 before.
std::string stamped_line(std::string_view message, std::chrono::system_clock::time_point now,
                         std::string_view unit = "");

// Appends `line` whole to the log at `log`, a regular file made with `mode` when missing, after
// moving the log aside to the same name with the extension "log.old" when it is strictly larger
// than kRotateBytes, replacing the one copy kept before. The one writer of both programs' logs:
// the file is opened for each line and closed again, nothing at the path but a regular file is
// written to or waited on (a link at the path neither: the service writes with every right there
// is), and every failure on the way is swallowed, the line is then lost.
void append_line(const std::filesystem::path& log, std::string_view line, mode_t mode) noexcept;

// Appends the line of `message` stamped now to the log at `place`, its folder made first.
void write(const LogPlace& place, std::string_view message) noexcept;

}  // namespace tarnwick::line_log
