#pragma once
// Where this host keeps what Windows keeps in its well-known folders. The environment names them:
// a program reads it once, at its start, into one Places and hands that down, so that nothing
// reads a variable while another thread (or a test) could be changing it.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

// The folders a program works in and the environment its children get, as they stood at its start.
struct Places {
  std::filesystem::path program_data;              // $TARNWICK_PROGRAMDATA, else /var/lib
  std::filesystem::path system32;                  // $TARNWICK_SYSTEM32, else <program dir>/system32
  std::optional<std::filesystem::path> users;      // $TARNWICK_USERS; none: each account's home
  std::optional<std::filesystem::path> appdata;    // $APPDATA, $XDG_CONFIG_HOME, $HOME/.config
  std::filesystem::path temp;                      // $TMPDIR, else /tmp
  std::vector<std::filesystem::path> search_path;  // $PATH's folders, empty entries left out
  std::vector<std::string> environment;            // NAME=value: what a child is started with
  // The user's folders as XDG names them, for the facilities that keep their files there.
  std::optional<std::filesystem::path> data_home;    // $XDG_DATA_HOME, else <home>/.local/share
  std::optional<std::filesystem::path> config_home;  // absolute $XDG_CONFIG_HOME, else absolute $HOME/.config
  std::optional<std::filesystem::path> cache_home;   // absolute $XDG_CACHE_HOME, else absolute $HOME/.cache
};

// The one reader of the environment. A variable that is set but empty counts as unset. The home
// of data_home is $HOME, else the effective user's home in the user database; config_home and
// cache_home take only absolute folders, as the desktop's own readers of those names do.
Places places_from_environment();

// Gives NAME=value to the children started with `environment`, in place of an earlier NAME.
void set_variable(std::vector<std::string>& environment, std::string_view name, std::string_view value);

// The roaming-profile folder a profile keeps below its own folder (AppData\Roaming here).
std::filesystem::path roaming_subdir();

// An account of the user database, as far as its files are concerned.
struct Account {
  std::string login;
  std::filesystem::path home;
  gid_t gid = 0;
};
// The account of `uid`; nothing when the user database has none, or its login name cannot be a
// folder's name.
std::optional<Account> account_of(uid_t uid);

// The account's roaming folder: <profile>/<roaming folder>, the profile being <users>/<login>
// where a users folder is given (Places::users), else the account's home.
std::filesystem::path roaming_dir(const std::optional<std::filesystem::path>& users, const Account& account);

// The folder of the running program.
std::filesystem::path program_dir();

}  // namespace tarnwick::platform
