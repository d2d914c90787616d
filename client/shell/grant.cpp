/*
 * Decides which page calls may run and builds this program's grant. admits hands names without the
 * "plugin:" prefix straight to the local flag, and checks the denied table before the granted one,
 * so a matching denial always wins. page_grant fills the granted table with one record per core
 * default command, all sharing the one compiled "main" pattern.
 */
#include "client/shell/grant.hpp"

#include <algorithm>

#include "lib/webview/framework_commands.hpp"

namespace tarnwick::shell {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kMainWindow = "main";

// Grant records are all local here: a call from any other origin matches none of them.
bool record_matches(const GrantRecord& record, std::string_view window_label, bool local) {
  return local && std::any_of(record.windows.begin(), record.windows.end(),
                              [&](const Glob& pattern) { return pattern.matches(window_label); });
}

bool any_record_matches(const CommandTable& table, std::string_view command, std::string_view window_label,
                        bool local) {
  // A command with no entry in the table matches nothing, so a framework command missing from
  // granted is refused.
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

std::expected<Grant, std::string> page_grant() {
  // One pattern for every command: compiled once, at start-up.
  const auto main_window = Glob::compile(kMainWindow);
  if (!main_window) return std::unexpected(main_window.error());
  Grant grant;
  for (const std::string_view command : webview::kCoreDefaultCommands) {
    // operator[] creates the entry on first use; a command listed twice in the default set would
    // get two identical records.
    grant.granted[std::string(command)].push_back(GrantRecord{{*main_window}});
  }
  return grant;
}

}  // namespace tarnwick::shell
