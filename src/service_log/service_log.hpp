#pragma once
// The service log shared by the service and the client: one line per call, "[seconds] message\n".
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tarnwick::service_log {

// Rotation happens when the log is strictly larger than this.
inline constexpr std::uintmax_t kRotateBytes = 2'097'152;

std::filesystem::path file_path();

// Moves the log at `log` aside to the same name with the extension "log.old" when it is strictly
// larger than kRotateBytes, replacing the one copy kept before; every failure is ignored. The
// client's own log rotates by this same rule.
void rotate_if_large(const std::filesystem::path& log) noexcept;

// Appends one line; every failure on the way is swallowed, the line is then lost.
void write(std::string_view message) noexcept;

}  // namespace tarnwick::service_log
