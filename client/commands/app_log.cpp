#include "client/commands/app_log.hpp"

#include <filesystem>

#include "lib/log/line_log.hpp"
#include "protocol/profile.hpp"

namespace tarnwick::commands {
namespace {

// <APPDATA>/Tarnwick/app.log with its folder made, or empty when APPDATA is missing or not valid
// Unicode, or the folder cannot be made.
std::filesystem::path app_log_path(const platform::Places& places) {
  return profile::client_file(places, "app.log").value_or(std::filesystem::path());
}

// `msg` up to kMaxLogMessage bytes, never ending inside a character: a cut that falls on a
// continuation byte (10xxxxxx) moves back to the start of its character, at most three bytes.
std::string_view bounded_message(std::string_view msg) {
  if (msg.size() <= kMaxLogMessage) return msg;
  std::size_t cut = kMaxLogMessage;
  for (int back = 0; back < 3 && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80; ++back) --cut;
  return msg.substr(0, cut);
}

}  // namespace

void write_app_log(const platform::Places& places, std::string_view msg,
                   std::chrono::system_clock::time_point now) {
  const std::filesystem::path path = app_log_path(places);
  if (path.empty()) return;
  // Private to the user, as every file of the profile is.
  line_log::append_line(path, line_log::stamped_line(bounded_message(msg), now, "s"), 0600);
}

}  // namespace tarnwick::commands
