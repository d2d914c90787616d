#include "src/service_log/service_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>

#include "platform/files/descriptor.hpp"
#include "platform/paths/paths.hpp"

namespace tarnwick::service_log {

std::filesystem::path file_path() { return platform::program_data_dir() / "Tarnwick" / "service.log"; }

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

void write(std::string_view message) noexcept {
  try {
    const auto path = file_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    rotate_if_large(path);

    const platform::Descriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!file.valid()) return;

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
    // One write per line, so lines of concurrent writers (threads, the client) never interleave.
    [[maybe_unused]] const auto written = ::write(file.get(), line.data(), line.size());
  } catch (...) {
    // Logging never fails the caller.
  }
}

}  // namespace tarnwick::service_log
