#pragma once
// Start at log-on for the current user: an XDG autostart entry (a desktop entry in
// <the user's configuration folder>/autostart) that starts the program without arguments. The entry is in
// force while it exists and the user has not switched it off in the desktop's start-up settings (Hidden=true
// or X-GNOME-Autostart-enabled=false).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::autostart {

// The Exec value that runs `program` with no arguments: the path quoted and escaped as the
// desktop-entry rules want, so that spaces, quotes, backslashes, '$' or '%' in it change nothing.
std::string exec_value(const std::filesystem::path& program);

class Autostart {
 public:
  // `name` is the product name: the entry's Name, and in lower case its file name. `config_home`
  // is the user's configuration folder as the desktop names it (Places::config_home); without one
  // every call fails.
  Autostart(std::filesystem::path program, std::string name,
            std::optional<std::filesystem::path> config_home);
  // The facility for the running program (/proc/self/exe).
  static Autostart for_current_program(std::string name, std::optional<std::filesystem::path> config_home);

  // Writes the entry whole; a switch-off the user made on an earlier entry is kept.
  std::expected<void, std::string> enable() const;
  // Removes the entry; an absent entry is an error.
  std::expected<void, std::string> disable() const;
  // Whether the entry exists and is not switched off.
  std::expected<bool, std::string> is_enabled() const;

  // Where the entry lives; fails without a configuration folder.
  std::expected<std::filesystem::path, std::string> entry_path() const;
  const std::filesystem::path& program() const { return program_; }

 private:
  std::filesystem::path program_;
  std::string name_;
  std::optional<std::filesystem::path> config_home_;
};

}  // namespace tarnwick::autostart
