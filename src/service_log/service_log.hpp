#pragma once
// The service log shared by the service and the client: one line per call, "[seconds] message\n".
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tarnwick::service_log {

// Rotation happens when the log is strictly larger than this.
inline constexpr std::uintmax_t kRotateBytes = 2'097'152;

std::filesystem::path file_path();

// Appends one line; every failure on the way is swallowed, the line is then lost.
void write(std::string_view message) noexcept;

}  // namespace tarnwick::service_log
