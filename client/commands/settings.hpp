#pragma once
// The client's switches: independent atomic flags (relaxed order, no lock, no snapshot), loaded
// once at start-up from settings.json and written whole after each change.
#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "client/commands/result.hpp"
#include "lib/json/record.hpp"
#include "platform/paths/paths.hpp"

namespace tarnwick::commands {

// %APPDATA%\Tarnwick\settings.json in `places`, creating the folder on the way. Fails with
// "dossier APPDATA introuvable" or "création dossier settings : {}".
std::expected<std::filesystem::path, std::string> settings_path(const platform::Places& places);

struct AppSettings {
  std::atomic<bool> close_to_tray{true};
  std::atomic<bool> start_minimized{false};
  std::atomic<bool> auto_vpn{false};
  std::atomic<bool> kill_switch{false};
  std::atomic<bool> auto_update{true};

  // The defaults, saved in the settings file of `places`.
  explicit AppSettings(platform::Places places) : places_(std::move(places)) {}
  // Managed state is moved into place once at start-up; the copy reads each flag once.
  AppSettings(const AppSettings& other);
  AppSettings& operator=(const AppSettings&) = delete;

  // The settings file of `places` read. Never fails: anything wrong with the folder or the file
  // gives the defaults.
  static AppSettings load(platform::Places places);
  // Writes every flag; fails with settings_path's texts or "écriture settings : {}".
  std::expected<void, std::string> save() const;

 private:
  platform::Places places_;
};

// What settings.json holds: each flag that the file gives as a boolean.
struct SavedSettings {
  std::optional<bool> auto_update;
  std::optional<bool> auto_vpn;
  std::optional<bool> close_to_tray;
  std::optional<bool> kill_switch;
  std::optional<bool> start_minimized;
};

// The flag behind each pair of commands (close_to_tray: tray_set / tray_status, ...).
using SettingsFlag = std::atomic<bool> AppSettings::*;

// Each flag with its place in the file, in the order the flags are declared: the one list that
// loading, saving and copying walk.
struct FlagKey {
  SettingsFlag flag;
  std::optional<bool> SavedSettings::*saved;
};
inline constexpr FlagKey kFlags[] = {
    {&AppSettings::close_to_tray, &SavedSettings::close_to_tray},
    {&AppSettings::start_minimized, &SavedSettings::start_minimized},
    {&AppSettings::auto_vpn, &SavedSettings::auto_vpn},
    {&AppSettings::kill_switch, &SavedSettings::kill_switch},
    {&AppSettings::auto_update, &SavedSettings::auto_update},
};

inline AppSettings::AppSettings(const AppSettings& other) : places_(other.places_) {
  for (const auto& [flag, saved] : kFlags) {
    (this->*flag).store((other.*flag).load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
}

// A `_set` command: stores `enabled` in its flag, then saves them all; answers `enabled` as
// JSON, or the save's text (the flag keeps the new value either way).
CommandResult set_flag(AppSettings& settings, SettingsFlag flag, bool enabled);

// A `_status` command: the flag as JSON; never fails, never touches the file.
CommandResult flag_status(const AppSettings& settings, SettingsFlag flag);

}  // namespace tarnwick::commands

namespace tarnwick::json {

// The file may have been edited by hand: whatever it holds is read. Its keys are written in byte
// order, the file's order since its first version.
template <>
struct Record<commands::SavedSettings> {
  using T = commands::SavedSettings;
  static constexpr std::string_view name = "SavedSettings";
  static constexpr bool lenient = true;
  static constexpr auto fields =
      std::tuple{field("auto_update", &T::auto_update), field("auto_vpn", &T::auto_vpn),
                 field("close_to_tray", &T::close_to_tray), field("kill_switch", &T::kill_switch),
                 field("start_minimized", &T::start_minimized)};
};

}  // namespace tarnwick::json
