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

// A file of the client's own folder <APPDATA>/Tarnwick, the folder and its parents created on
// every call. The error says which step failed, so that each caller words it in its own texts.
struct ClientFileError {
  bool appdata_missing = false;  // no APPDATA, or one that is not valid UTF-8
  int folder_error = 0;          // errno of creating the folder, when APPDATA was there
};
std::expected<std::filesystem::path, ClientFileError> client_file(std::string_view file_name);

// An account of the user database, as far as its files are concerned.
struct Account {
  std::string login;
  std::filesystem::path home;
  gid_t gid = 0;
};
// The account of `uid`; nothing when the user database has none, or its login name cannot be a
// folder's name.
std::optional<Account> account_of(uid_t uid);

// Where the account's request token lives, for the client that writes it and the service that
// reads it alike: <profile>/<roaming folder>/Tarnwick/ipc_token, the profile being
// <TARNWICK_USERS>/<login> where that variable is set, else the account's home.
std::filesystem::path request_token_file(const Account& account);

// $TMPDIR, else /tmp.
std::filesystem::path temp_dir();

// The folder of the running program.
std::filesystem::path program_dir();

}  // namespace tarnwick::platform
