#pragma once
// Where this host keeps what Windows keeps in its well-known folders. Every lookup reads the
// environment afresh, so tests can point a running program at a private tree.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// Stand-in of C:\ProgramData: $TARNWICK_PROGRAMDATA, else /var/lib.
std::filesystem::path program_data_dir();

// The roaming-profile folder a profile keeps below its own folder (AppData\Roaming here).
std::filesystem::path roaming_subdir();

// Stand-in of the system folder holding netsh, route, sc, icacls and powershell:
// $TARNWICK_SYSTEM32, else the folder `system32` beside the running program.
std::filesystem::path system32_dir();

// The client's APPDATA: $APPDATA, else $XDG_CONFIG_HOME, else $HOME/.config; none set (or empty)
// means APPDATA is missing.
std::optional<std::filesystem::path> appdata_dir();

// An account of the user database, as far as its files are concerned.
struct Account {
  std::string login;
  std::filesystem::path home;
  gid_t gid = 0;
};
// The account of `uid`; nothing when the user database has none, or its login name cannot be a
// folder's name.
std::optional<Account> account_of(uid_t uid);

// The account's roaming folder: <profile>/<roaming folder>, the profile being
// <TARNWICK_USERS>/<login> where that variable is set, else the account's home.
std::filesystem::path roaming_dir(const Account& account);

// $TMPDIR, else /tmp.
std::filesystem::path temp_dir();

// The folder of the running program.
std::filesystem::path program_dir();

}  // namespace tarnwick::platform
