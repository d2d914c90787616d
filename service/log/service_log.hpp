#pragma once
// The service log shared by the service and the client, one line per call, "[seconds] message\n",
// and the one writer of both programs' log lines.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tarnwick::service_log {

// Rotation happens when the log is strictly larger than this.
inline constexpr std::uintmax_t kRotateBytes = 2'097'152;

std::filesystem::path file_path();

// The log's folder (ProgramData's Tarnwick, which the server-route record shares) and the log are
// readable by everyone, as the service's log has always been, and writable by its writer alone.
inline constexpr mode_t kFolderMode = 0755;
inline constexpr mode_t kFileMode = 0644;

// Appends `line` whole to the log at `log`, a regular file made with `mode` when missing, after
// moving the log aside to the same name with the extension "log.old" when it is strictly larger
// than kRotateBytes, replacing the one copy kept before. The one writer of both programs' logs:
// the file is opened for each line and closed again, nothing at the path but a regular file is
// written to or waited on (a link at the path neither: the service writes with every right there
// is), and every failure on the way is swallowed, the line is then lost.
void append_line(const std::filesystem::path& log, std::string_view line, mode_t mode) noexcept;

// Appends one line "[seconds] message\n" to the service log, its folder made first.
void write(std::string_view message) noexcept;

}  // namespace tarnwick::service_log
