#include "platform/paths/paths.hpp"

#include <pwd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace tarnwick::platform {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::filesystem::path program_data_dir() { return env_path("TARNWICK_PROGRAMDATA").value_or("/var/lib"); }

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

std::optional<Account> account_of(uid_t uid) {
  std::vector<char> buffer(4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < 1024 * 1024) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_name == nullptr || found->pw_dir == nullptr)
      return std::nullopt;
    Account account{found->pw_name, found->pw_dir, found->pw_gid};
    // A name that is not one folder's name cannot be a profile folder under TARNWICK_USERS.
    if (account.login.empty() || account.login == "." || account.login == ".." ||
        account.login.find('/') != std::string::npos) {
      return std::nullopt;
    }
    return account;
  }
}

std::filesystem::path roaming_dir(const Account& account) {
  const auto users = env_path("TARNWICK_USERS");
  const auto profile = users ? *users / account.login : account.home;
  return profile / roaming_subdir();
}

std::filesystem::path temp_dir() { return env_path("TMPDIR").value_or("/tmp"); }

std::filesystem::path program_dir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return self.parent_path();
}

}  // namespace tarnwick::platform
