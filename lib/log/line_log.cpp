#include "lib/log/line_log.hpp"

#include <algorithm>
#include <system_error>

#include "platform/files/files.hpp"

namespace tarnwick::line_log {
namespace {

void rotate_if_large(const std::filesystem::path& log) noexcept {
  try {
    std::error_code ec;
    const auto size = std::filesystem::file_size(log, ec);
    if (ec || size <= kRotateBytes) return;
    auto old = log;
    old.replace_extension("log.old");
    std::filesystem::remove(old, ec);
    std::filesystem::rename(log, old, ec);
  } catch (...) {
    // Without the rotation the lines keep going to the large log.
  }
}

}  // namespace

std::string stamped_line(std::string_view message, std::chrono::system_clock::time_point now,
                         std::string_view unit) {
  const auto seconds = std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  std::string line;
  line.reserve(message.size() + unit.size() + 24);
  line += '[';
  line += std::to_string(seconds);
  line += unit;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

void append_line(const std::filesystem::path& log, std::string_view line, mode_t mode) noexcept {
  rotate_if_large(log);
  // One write per line in the normal case, so lines of concurrent writers (threads, the client)
  // never interleave; a failed write loses what is left of the line.
  (void)platform::append_to_file(log, line, mode);
}

void write(const LogPlace& place, std::string_view message) noexcept {
  try {
    (void)platform::make_folders(place.file.parent_path(), place.folder_mode);
    append_line(place.file, stamped_line(message, std::chrono::system_clock::now()), place.file_mode);
  } catch (...) {
    // Logging never fails the caller.
  }
}

}  // namespace tarnwick::line_log
