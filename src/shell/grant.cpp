#include "src/shell/grant.hpp"

#include <algorithm>
#include <array>

namespace tarnwick::shell {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kMainWindow = "main";

// The default sets of the nine core plugins, which together make the core default set. The app
// plugin's "framework_version" answers the framework's own version.
constexpr auto kCoreDefaultCommands = std::to_array<std::string_view>({
    "plugin:app|bundle_type"sv,
    "plugin:app|framework_version"sv,
    "plugin:app|identifier"sv,
    "plugin:app|name"sv,
    "plugin:app|register_listener"sv,
    "plugin:app|remove_listener"sv,
    "plugin:app|supports_multiple_windows"sv,
    "plugin:app|version"sv,

    "plugin:event|emit"sv,
    "plugin:event|emit_to"sv,
    "plugin:event|listen"sv,
    "plugin:event|unlisten"sv,

    "plugin:image|from_bytes"sv,
    "plugin:image|from_path"sv,
    "plugin:image|new"sv,
    "plugin:image|rgba"sv,
    "plugin:image|size"sv,

    "plugin:menu|append"sv,
    "plugin:menu|create_default"sv,
    "plugin:menu|get"sv,
    "plugin:menu|insert"sv,
    "plugin:menu|is_checked"sv,
    "plugin:menu|is_enabled"sv,
    "plugin:menu|items"sv,
    "plugin:menu|new"sv,
    "plugin:menu|popup"sv,
    "plugin:menu|prepend"sv,
    "plugin:menu|remove"sv,
    "plugin:menu|remove_at"sv,
    "plugin:menu|set_accelerator"sv,
    "plugin:menu|set_as_app_menu"sv,
    "plugin:menu|set_as_help_menu_for_nsapp"sv,
    "plugin:menu|set_as_window_menu"sv,
    "plugin:menu|set_as_windows_menu_for_nsapp"sv,
    "plugin:menu|set_checked"sv,
    "plugin:menu|set_enabled"sv,
    "plugin:menu|set_icon"sv,
    "plugin:menu|set_text"sv,
    "plugin:menu|text"sv,

    "plugin:path|basename"sv,
    "plugin:path|dirname"sv,
    "plugin:path|extname"sv,
    "plugin:path|is_absolute"sv,
    "plugin:path|join"sv,
    "plugin:path|normalize"sv,
    "plugin:path|resolve"sv,
    "plugin:path|resolve_directory"sv,

    "plugin:resources|close"sv,

    "plugin:tray|get_by_id"sv,
    "plugin:tray|new"sv,
    "plugin:tray|remove_by_id"sv,
    "plugin:tray|set_icon"sv,
    "plugin:tray|set_icon_as_template"sv,
    "plugin:tray|set_icon_with_as_template"sv,
    "plugin:tray|set_menu"sv,
    "plugin:tray|set_show_menu_on_left_click"sv,
    "plugin:tray|set_temp_dir_path"sv,
    "plugin:tray|set_title"sv,
    "plugin:tray|set_tooltip"sv,
    "plugin:tray|set_visible"sv,

    "plugin:webview|get_all_webviews"sv,
    "plugin:webview|internal_toggle_devtools"sv,
    "plugin:webview|webview_position"sv,
    "plugin:webview|webview_size"sv,

    "plugin:window|activity_name"sv,
    "plugin:window|available_monitors"sv,
    "plugin:window|current_monitor"sv,
    "plugin:window|cursor_position"sv,
    "plugin:window|get_all_windows"sv,
    "plugin:window|inner_position"sv,
    "plugin:window|inner_size"sv,
    "plugin:window|internal_toggle_maximize"sv,
    "plugin:window|is_always_on_top"sv,
    "plugin:window|is_closable"sv,
    "plugin:window|is_decorated"sv,
    "plugin:window|is_enabled"sv,
    "plugin:window|is_focused"sv,
    "plugin:window|is_fullscreen"sv,
    "plugin:window|is_maximizable"sv,
    "plugin:window|is_maximized"sv,
    "plugin:window|is_minimizable"sv,
    "plugin:window|is_minimized"sv,
    "plugin:window|is_resizable"sv,
    "plugin:window|is_visible"sv,
    "plugin:window|monitor_from_point"sv,
    "plugin:window|outer_position"sv,
    "plugin:window|outer_size"sv,
    "plugin:window|primary_monitor"sv,
    "plugin:window|scale_factor"sv,
    "plugin:window|scene_identifier"sv,
    "plugin:window|theme"sv,
    "plugin:window|title"sv,
});

static_assert(std::is_sorted(kCoreDefaultCommands.begin(), kCoreDefaultCommands.end()));

// Grant records are all local here: a call from any other origin matches none of them.
bool record_matches(const GrantRecord& record, std::string_view window_label, bool local) {
  return local && std::any_of(record.windows.begin(), record.windows.end(),
                              [&](const Glob& pattern) { return pattern.matches(window_label); });
}

bool any_record_matches(const CommandTable& table, std::string_view command, std::string_view window_label,
                        bool local) {
  const auto entry = table.find(command);
  return entry != table.end() &&
         std::any_of(entry->second.begin(), entry->second.end(),
                     [&](const GrantRecord& record) { return record_matches(record, window_label, local); });
}

}  // namespace

bool Grant::admits(std::string_view command, std::string_view window_label, bool local) const {
  if (!command.starts_with(kPluginPrefix)) return local;
  if (any_record_matches(denied, command, window_label, local)) return false;
  return any_record_matches(granted, command, window_label, local);
}

std::span<const std::string_view> core_default_commands() { return kCoreDefaultCommands; }

std::expected<Grant, std::string> page_grant() {
  Grant grant;
  for (const std::string_view command : kCoreDefaultCommands) {
    auto main_window = Glob::compile(kMainWindow);
    if (!main_window) return std::unexpected(main_window.error());
    grant.granted[std::string(command)].push_back(GrantRecord{{std::move(*main_window)}});
  }
  return grant;
}

}  // namespace tarnwick::shell
