#include "service/log/service_log.hpp"

#include <chrono>
#include <string>
#include <system_error>

#include "platform/files/files.hpp"
#include "platform/paths/paths.hpp"

namespace tarnwick::service_log {

std::filesystem::path file_path() { return platform::program_data_dir() / "Tarnwick" / "service.log"; }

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

void append_line(const std::filesystem::path& log, std::string_view line, mode_t mode) noexcept {
  rotate_if_large(log);
  // One write per line in the normal case, so lines of concurrent writers (threads, the client)
  // never interleave; a failed write loses what is left of the line.
  (void)platform::append_to_file(log, line, mode);
}

void write(std::string_view message) noexcept {
  try {
    const auto path = file_path();
    (void)platform::make_folders(path.parent_path(), kFolderMode);

    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
    std::string line;
    line.reserve(message.size() + 24);
    line += '[';
    line += std::to_string(seconds);
    line += "] ";
    line += message;
    line += '\n';
    append_line(path, line, kFileMode);
  } catch (...) {
    // Logging never fails the caller.
  }
}

}  // namespace tarnwick::service_log
