#pragma once
// The service log shared by the service and the client: one line per call, "[seconds] message\n".
#include <filesystem>
#include <string_view>

namespace tarnwick::ipc {

// Rotation happens when the log is strictly larger than this.
inline constexpr std::uintmax_t kServiceLogRotateBytes = 2'097'152;

std::filesystem::path service_log_path();

// Appends one line; every failure on the way is swallowed, the line is then lost.
void write_service_log(std::string_view message) noexcept;

}  // namespace tarnwick::ipc
