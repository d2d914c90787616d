#include "tests/support/service_log.hpp"

#include "platform/paths/paths.hpp"
#include "protocol/profile.hpp"
#include "tests/support/scratch.hpp"

namespace tarnwick::test_support {

namespace {

// The service log's place as the service names it, below `programdata`.
line_log::LogPlace log_place_under(const std::filesystem::path& programdata) {
  platform::Places places;
  places.program_data = programdata;
  return profile::service_log(places);
}

}  // namespace

std::string read_service_log(const std::filesystem::path& programdata) {
  return read_file(log_place_under(programdata).file);
}

service_log::Log service_log_under(const std::filesystem::path& programdata) {
  return service_log::Log(log_place_under(programdata));
}

std::vector<std::string> log_messages(std::string_view log) {
  std::vector<std::string> messages;
  while (!log.empty()) {
    const auto end = log.find('\n');
    std::string_view line = log.substr(0, end);
    log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
    const auto stamp_end = line.find("] ");
    if (line.starts_with('[') && stamp_end != std::string_view::npos) line.remove_prefix(stamp_end + 2);
    messages.emplace_back(line);
  }
  return messages;
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t found = 0;
  if (what.empty()) return found;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size()))
    ++found;
  return found;
}

}  // namespace tarnwick::test_support
