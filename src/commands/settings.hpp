#pragma once
// The client's switches: independent atomic flags (relaxed order, no lock, no snapshot), loaded
// once at start-up from settings.json and written whole after each change.
#include <atomic>
#include <expected>
#include <filesystem>
#include <string>

#include "src/commands/result.hpp"

namespace tarnwick::commands {

// %APPDATA%\Tarnwick\settings.json, creating the folder on the way. Fails with
// "dossier APPDATA introuvable" or "création dossier settings : {}".
std::expected<std::filesystem::path, std::string> settings_path();

struct AppSettings {
  std::atomic<bool> close_to_tray{true};
  std::atomic<bool> start_minimized{false};
  std::atomic<bool> auto_vpn{false};
  std::atomic<bool> kill_switch{false};
  std::atomic<bool> auto_update{true};

  AppSettings() = default;
  // Managed state is moved into place once at start-up; the copy reads each flag once.
  AppSettings(const AppSettings& other);
  AppSettings& operator=(const AppSettings&) = delete;

  // Never fails: anything wrong with the folder or the file gives the defaults.
  static AppSettings load();
  // Writes every flag; fails with settings_path's texts or "écriture settings : {}".
  std::expected<void, std::string> save() const;
};

// The flag behind each pair of commands (close_to_tray: tray_set / tray_status, ...).
using SettingsFlag = std::atomic<bool> AppSettings::*;

// Each flag with its key in settings.json, in the order the flags are declared: the one list
// that loading, saving and copying walk.
struct FlagKey {
  SettingsFlag flag;
  const char* key;
};
inline constexpr FlagKey kFlags[] = {
    {&AppSettings::close_to_tray, "close_to_tray"}, {&AppSettings::start_minimized, "start_minimized"},
    {&AppSettings::auto_vpn, "auto_vpn"},           {&AppSettings::kill_switch, "kill_switch"},
    {&AppSettings::auto_update, "auto_update"},
};

inline AppSettings::AppSettings(const AppSettings& other) {
  for (const auto& [flag, key] : kFlags) {
    (this->*flag).store((other.*flag).load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
}

// A `_set` command: stores `enabled` in its flag, then saves them all; answers `enabled` as
// JSON, or the save's text (the flag keeps the new value either way).
CommandResult set_flag(AppSettings& settings, SettingsFlag flag, bool enabled);

// A `_status` command: the flag as JSON; never fails, never touches the file.
CommandResult flag_status(const AppSettings& settings, SettingsFlag flag);

}  // namespace tarnwick::commands
