#include "tests/support/service_log.hpp"

#include "tests/support/scratch.hpp"

namespace tarnwick::test_support {

namespace {

std::filesystem::path log_file_under(const std::filesystem::path& programdata) {
  return programdata / "Tarnwick" / "service.log";
}

}  // namespace

std::string read_service_log(const std::filesystem::path& programdata) {
  return read_file(log_file_under(programdata));
}

service_log::Log service_log_under(const std::filesystem::path& programdata) {
  return service_log::Log({.file = log_file_under(programdata), .folder_mode = 0755, .file_mode = 0644});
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
