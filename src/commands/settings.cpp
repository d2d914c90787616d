#include "src/commands/settings.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "lib/json/record.hpp"
#include "lib/text/utf8.hpp"
#include "src/commands/profile_file.hpp"

namespace tarnwick::commands {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// The file's JSON value, or nothing when it is missing, unreadable, not UTF-8 or not one value.
std::optional<nlohmann::json> read_settings_file() {
  const auto path = settings_path();
  if (!path) return std::nullopt;
  const auto text = read_whole(*path);
  if (!text || tarnwick::text::utf8_fault(*text)) return std::nullopt;
  auto value = json::read<nlohmann::json>(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::expected<std::filesystem::path, std::string> settings_path() {
  return profile_file("settings.json", "settings");
}

AppSettings AppSettings::load() {
  AppSettings settings;
  const auto value = read_settings_file();
  if (!value || !value->is_object()) return settings;
  for (const auto& [flag, key] : kFlags) {
    const auto member = value->find(key);
    if (member != value->end() && member->is_boolean()) (settings.*flag).store(member->get<bool>(), kRelaxed);
  }
  return settings;
}

std::expected<void, std::string> AppSettings::save() const {
  // nlohmann's object keeps its keys in byte order, which is the file's order.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [flag, key] : kFlags) object[key] = (this->*flag).load(kRelaxed);
  const auto path = settings_path();
  if (!path) return std::unexpected(path.error());
  if (auto written = write_whole(*path, object.dump()); !written) {
    return std::unexpected("écriture settings : " + written.error());
  }
  return {};
}

CommandResult set_flag(AppSettings& settings, SettingsFlag flag, bool enabled) {
  (settings.*flag).store(enabled, kRelaxed);
  if (auto saved = settings.save(); !saved) return std::unexpected(saved.error());
  std::string answer;
  json::append_bool(answer, enabled);
  return answer;
}

CommandResult flag_status(const AppSettings& settings, SettingsFlag flag) {
  std::string answer;
  json::append_bool(answer, (settings.*flag).load(kRelaxed));
  return answer;
}

}  // namespace tarnwick::commands
