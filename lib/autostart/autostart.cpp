#include "lib/autostart/autostart.hpp"

#include <unistd.h>
#include <cerrno>
#include <optional>
#include <sstream>

#include "platform/errors/os_error.hpp"
#include "platform/files/files.hpp"

namespace tarnwick::autostart {
namespace {

std::unexpected<std::string> fail(const std::string& cause) {
  return std::unexpected("démarrage à l'ouverture de session : " + cause);
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The user's switch-offs found in the main group of an entry's text.
struct SwitchOff {
  bool hidden = false;
  bool gnome_disabled = false;
  bool any() const { return hidden || gnome_disabled; }
};

SwitchOff switch_off_of(const std::string& text) {
  SwitchOff off;
  std::istringstream lines(text);
  std::string line;
  bool main_group = false;
  while (std::getline(lines, line)) {
    const std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.front() == '[') {
      main_group = l == "[Desktop Entry]";
      continue;
    }
    const std::size_t eq = l.find('=');
    if (!main_group || eq == std::string_view::npos) continue;
    const std::string_view key = trim(l.substr(0, eq));
    const std::string_view value = trim(l.substr(eq + 1));
    if (key == "Hidden") off.hidden = value == "true";
    if (key == "X-GNOME-Autostart-enabled") off.gnome_disabled = value == "false";
  }
  return off;
}

// The entry's text, or nullopt when it does not exist; errors for anything else. Read as the
// profile's files are: only a regular file of a small size, so a pipe or a device in its place
// fails at once instead of holding the window.
std::expected<std::optional<std::string>, std::string> read_entry(const std::filesystem::path& path) {
  auto content = platform::read_regular_file(path);
  if (content) return std::optional<std::string>(std::move(content->bytes));
  if (content.error() == ENOENT) return std::optional<std::string>();
  return fail("lecture de " + path.string() + " : " + platform::system_error_text(content.error()));
}

}  // namespace

std::string exec_value(const std::filesystem::path& program) {
  // Inside a quoted argument '"', '`', '$' and '\' take a backslash; '%' is doubled so that it is
  // no field code.
  std::string quoted = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The value itself is a desktop-entry string, whose escapes apply first when it is read.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

Autostart::Autostart(std::filesystem::path program, std::string name,
                     std::optional<std::filesystem::path> config_home)
    : program_(std::move(program)), name_(std::move(name)), config_home_(std::move(config_home)) {}

Autostart Autostart::for_current_program(std::string name, std::optional<std::filesystem::path> config_home) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return Autostart(ec ? std::filesystem::path() : self, std::move(name), std::move(config_home));
}

std::expected<std::filesystem::path, std::string> Autostart::entry_path() const {
  if (!config_home_) return fail("dossier de configuration introuvable");
  return *config_home_ / "autostart" / (lower(name_) + ".desktop");
}

std::expected<void, std::string> Autostart::enable() const {
  if (program_.empty()) return fail("chemin du programme inconnu");
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  auto existing = read_entry(*path);
  if (!existing) return std::unexpected(existing.error());
  const SwitchOff off = *existing ? switch_off_of(**existing) : SwitchOff{};

  std::string text = "[Desktop Entry]\nType=Application\nName=" + name_ + "\nExec=" + exec_value(program_) +
                     "\nTerminal=false\n";
  if (off.hidden) text += "Hidden=true\n";
  if (off.gnome_disabled) text += "X-GNOME-Autostart-enabled=false\n";

  // The folders a desktop makes for its user's configuration: theirs alone.
  if (auto made = platform::make_folders(path->parent_path(), 0700); !made)
    return fail("création de " + path->parent_path().string() + " : " +
                platform::system_error_text(made.error()));
  // Written beside the entry and renamed over it, so a reader never sees half an entry. Readable by
  // all, as a desktop's entries are, and never writable by another user, who could change the
  // program it starts.
  if (auto written = platform::replace_file(*path, text, platform::Existing::replace, 0644); !written) {
    return fail("écriture de " + path->string() + " : " + platform::system_error_text(written.error()));
  }
  return {};
}

std::expected<void, std::string> Autostart::disable() const {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0) {
    if (errno == ENOENT) return fail("aucune entrée de démarrage à supprimer");
    return fail("suppression de " + path->string() + " : " + platform::system_error_text(errno));
  }
  return {};
}

std::expected<bool, std::string> Autostart::is_enabled() const {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  auto text = read_entry(*path);
  if (!text) return std::unexpected(text.error());
  return *text && !switch_off_of(**text).any();
}

}  // namespace tarnwick::autostart
