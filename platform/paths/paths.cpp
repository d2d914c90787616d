#include "platform/paths/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

extern char** environ;

namespace tarnwick::platform {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::vector<std::filesystem::path> search_folders(const char* path) {
  std::vector<std::filesystem::path> folders;
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty()) folders.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

std::optional<std::filesystem::path> appdata_from_environment() {
  if (auto dir = env_path("APPDATA")) return dir;
  if (auto dir = env_path("XDG_CONFIG_HOME")) return dir;
  if (auto home = env_path("HOME")) return *home / ".config";
  return std::nullopt;
}

// The variable's folder when it is absolute, else <absolute $HOME>/<below_home>.
std::optional<std::filesystem::path> absolute_folder(const char* name, const char* below_home) {
  if (auto dir = env_path(name); dir && dir->is_absolute()) return dir;
  if (auto home = env_path("HOME"); home && home->is_absolute()) return *home / below_home;
  return std::nullopt;
}

std::optional<std::filesystem::path> home_in_user_database() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> data_home_from_environment() {
  if (auto dir = env_path("XDG_DATA_HOME")) return dir;
  auto home = env_path("HOME");
  if (!home) home = home_in_user_database();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

}  // namespace

Places places_from_environment() {
  Places places;
  places.program_data = env_path("TARNWICK_PROGRAMDATA").value_or("/var/lib");
  auto system32 = env_path("TARNWICK_SYSTEM32");
  places.system32 = system32 ? *system32 : program_dir() / "system32";
  places.users = env_path("TARNWICK_USERS");
  places.appdata = appdata_from_environment();
  places.temp = env_path("TMPDIR").value_or("/tmp");
  places.search_path = search_folders(std::getenv("PATH"));
  for (char** entry = environ; *entry != nullptr; ++entry) places.environment.emplace_back(*entry);
  places.data_home = data_home_from_environment();
  places.config_home = absolute_folder("XDG_CONFIG_HOME", ".config");
  places.cache_home = absolute_folder("XDG_CACHE_HOME", ".cache");
  return places;
}

void set_variable(std::vector<std::string>& environment, std::string_view name, std::string_view value) {
  std::string entry(name);
  entry += '=';
  std::erase_if(environment, [&](const std::string& old) { return old.starts_with(entry); });
  entry += value;
  environment.push_back(std::move(entry));
}

std::filesystem::path roaming_subdir() { return ".config"; }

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

std::filesystem::path roaming_dir(const std::optional<std::filesystem::path>& users, const Account& account) {
  const auto profile = users ? *users / account.login : account.home;
  return profile / roaming_subdir();
}

std::filesystem::path program_dir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return self.parent_path();
}

}  // namespace tarnwick::platform
