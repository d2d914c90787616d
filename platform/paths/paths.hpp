#pragma once
// Where this host keeps what Windows keeps in its well-known folders. Every lookup reads the
// environment afresh, so tests can point a running program at a private tree.
#include <filesystem>
#include <optional>

namespace tarnwick::platform {

// Stand-in of C:\ProgramData: $TARNWICK_PROGRAMDATA, else /var/lib.
std::filesystem::path program_data_dir();

// Stand-in of C:\Users, the folder holding every profile: $TARNWICK_USERS, else /home.
std::filesystem::path users_dir();

// The roaming-profile folder a profile keeps below its own folder (AppData\Roaming here).
std::filesystem::path roaming_subdir();

// Stand-in of the system folder holding netsh, route, sc, icacls and powershell:
// $TARNWICK_SYSTEM32, else the folder `system32` beside the running program.
std::filesystem::path system32_dir();

// The client's APPDATA: $APPDATA, else $XDG_CONFIG_HOME, else $HOME/.config; none set (or empty)
// means APPDATA is missing.
std::optional<std::filesystem::path> appdata_dir();

// $TMPDIR, else /tmp.
std::filesystem::path temp_dir();

// The folder of the running program.
std::filesystem::path program_dir();

}  // namespace tarnwick::platform
