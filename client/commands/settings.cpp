/*
 * Loads and saves the client's switches through settings.json and answers the page's set and
 * status commands for them. load starts from the defaults and overwrites only the flags the file
 * gives as booleans, while save writes every flag. Both walk the kFlags table, so a flag left out
 * of it is neither loaded nor saved. Every flag access uses relaxed order, each flag being read or
 * written on its own.
 */
#include "client/commands/settings.hpp"

#include <optional>

#include "client/commands/profile_file.hpp"
#include "lib/json/record.hpp"
#include "lib/text/utf8.hpp"

namespace tarnwick::commands {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// What the file holds, or nothing when it is missing, unreadable, not UTF-8 or not one value.
std::optional<SavedSettings> read_settings_file(const platform::Places& places) {
  const auto path = settings_path(places);
  if (!path) return std::nullopt;
  const auto text = read_whole(*path);
  // Text that is not UTF-8 is treated like a missing file and never reaches the JSON reader.
  if (!text || tarnwick::text::utf8_fault(*text)) return std::nullopt;
  auto saved = json::read<SavedSettings>(*text);
  // A text that is not one value gives nothing, so load keeps every default.
  if (!saved) return std::nullopt;
  return std::move(*saved);
}

}  // namespace

std::expected<std::filesystem::path, std::string> settings_path(const platform::Places& places) {
  return profile_file(places, "settings.json", "settings");
}

AppSettings AppSettings::load(platform::Places places) {
  AppSettings settings(std::move(places));
  const auto saved = read_settings_file(settings.places_);
  if (!saved) return settings;
  // Only the flags the file holds change: a file of {"kill_switch": true} sets kill_switch alone,
  // leaving close_to_tray and auto_update true and the other two false.
  for (const auto& [flag, member] : kFlags) {
    if (const auto& value = (*saved).*member) (settings.*flag).store(*value, kRelaxed);
  }
  return settings;
}

std::expected<void, std::string> AppSettings::save() const {
  SavedSettings saved;
  // Every field of saved is set here, so the file is rewritten with all flags even if it was read
  // with fewer.
  for (const auto& [flag, member] : kFlags) saved.*member = (this->*flag).load(kRelaxed);
  const auto path = settings_path(places_);
  if (!path) return std::unexpected(path.error());
  if (auto written = write_whole(*path, json::write(saved)); !written) {
    // Only the write's text gets this prefix; the path's error above passes unchanged.
    return std::unexpected("écriture settings : " + written.error());
  }
  return {};
}

CommandResult set_flag(AppSettings& settings, SettingsFlag flag, bool enabled) {
  (settings.*flag).store(enabled, kRelaxed);
  if (auto saved = settings.save(); !saved) return std::unexpected(saved.error());
  std::string answer;
  // The answer is built from enabled itself rather than read back from the flag.
  json::append_bool(answer, enabled);
  return answer;
}

CommandResult flag_status(const AppSettings& settings, SettingsFlag flag) {
  std::string answer;
  json::append_bool(answer, (settings.*flag).load(kRelaxed));
  return answer;
}

}  // namespace tarnwick::commands
