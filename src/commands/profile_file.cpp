#include "src/commands/profile_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "lib/json/utf8.hpp"
#include "platform/paths/paths.hpp"
#include "platform/process/process.hpp"

namespace tarnwick::commands {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> profile_file(std::string_view file_name, std::string_view what) {
  const auto appdata = platform::appdata_dir();
  if (!appdata || json::utf8_fault(appdata->native())) {
    return std::unexpected(std::string("dossier APPDATA introuvable"));
  }
  const fs::path folder = *appdata / "Tarnwick";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return std::unexpected("création dossier " + std::string(what) + " : " + platform::os_error_text(ec.value()));
  }
  return folder / file_name;
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform::os_error_text(errno));
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(platform::os_error_text(error));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

std::expected<void, std::string> write_whole(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(platform::os_error_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(platform::os_error_text(error));
    }
    done += static_cast<std::size_t>(put);
  }
  if (::close(fd) != 0) return std::unexpected(platform::os_error_text(errno));
  return {};
}

}  // namespace tarnwick::commands
