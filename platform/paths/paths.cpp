#include "platform/paths/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace tarnwick::platform {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::filesystem::path program_data_dir() { return env_path("TARNWICK_PROGRAMDATA").value_or("/var/lib"); }

std::filesystem::path users_dir() { return env_path("TARNWICK_USERS").value_or("/home"); }

std::filesystem::path roaming_subdir() { return ".config"; }

std::filesystem::path system32_dir() {
  if (auto dir = env_path("TARNWICK_SYSTEM32")) return *dir;
  return program_dir() / "system32";
}

std::optional<std::filesystem::path> appdata_dir() {
  if (auto dir = env_path("APPDATA")) return dir;
  if (auto dir = env_path("XDG_CONFIG_HOME")) return dir;
  if (auto home = env_path("HOME")) return *home / ".config";
  return std::nullopt;
}

std::filesystem::path temp_dir() { return env_path("TMPDIR").value_or("/tmp"); }

std::filesystem::path program_dir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return self.parent_path();
}

}  // namespace tarnwick::platform
