#include "src/tunnel/wintun_file.hpp"

#include "platform/paths/paths.hpp"
#include "platform/process/process.hpp"
#include "platform/wintun/embedded.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <atomic>
#include <system_error>

namespace tarnwick::tunnel {
namespace {

namespace fs = std::filesystem;

// The folder must be a real directory of ours that nobody else can write to: the library is
// loaded into a privileged process from there, and the temporary folder here is shared by all
// users (unlike the system's own temporary folder on Windows).
std::expected<void, std::string> private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected(platform::os_error_text(ec));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(platform::os_error_text(errno));
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(platform::os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(folder.string() + " n'est pas un dossier");
  if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(folder.string() + " est ouvert à d'autres utilisateurs");
  }
  return {};
}

std::expected<void, std::string> write_whole(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(platform::os_error_text(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<fs::path, std::string> extract_wintun() {
  const fs::path folder = platform::temp_dir() / "tarnwick";
  if (auto made = private_folder(folder); !made) return std::unexpected("temp : " + made.error());

  // Written beside the target and renamed over it: a copy that this process (or a tunnel still
  // running) has loaded keeps its own file, where truncating it in place would pull the pages
  // from under the running code.
  const fs::path file = folder / "wintun.dll";
  // One staging name per call, so two threads writing at once never share a file.
  static std::atomic<unsigned> sequence{0};
  const fs::path staged =
      folder / ("wintun.dll." + std::to_string(::getpid()) + "." +
                std::to_string(sequence.fetch_add(1, std::memory_order_relaxed)) + ".tmp");
  const auto fail = [&](std::string cause) -> std::expected<fs::path, std::string> {
    ::unlink(staged.c_str());
    return std::unexpected("écriture wintun.dll : " + cause);
  };
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(platform::os_error_text(errno));
  auto written = write_whole(fd, wintun::wintun_dll());
  if (::close(fd) != 0 && written) written = std::unexpected(platform::os_error_text(errno));
  if (!written) return fail(written.error());
  if (::rename(staged.c_str(), file.c_str()) != 0) return fail(platform::os_error_text(errno));
  return file;
}

}  // namespace tarnwick::tunnel
