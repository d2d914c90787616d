#include "lib/webview/icon_folder.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "platform/errors/os_error.hpp"
#include "platform/files/files.hpp"

namespace tarnwick::webview {
namespace {

constexpr std::string_view kPrefix = "tarnwick-tray-";

platform::Descriptor open_folder(const std::filesystem::path& folder) {
  return platform::Descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Removes `folder` when it is this user's and no one holds its lock. The lock is kept while it
// goes, so that a process that has just made it sees it gone once it gets the lock itself.
void remove_if_unheld(const std::filesystem::path& folder) {
  const platform::Descriptor held = open_folder(folder);
  if (!held.valid()) return;
  struct stat info {};
  if (::fstat(held.get(), &info) == 0 && info.st_uid == ::geteuid() &&
      ::flock(held.get(), LOCK_EX | LOCK_NB) == 0) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

void remove_unheld_folders(const std::filesystem::path& parent) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kPrefix)) remove_if_unheld(it->path());
  }
}

// Whether the locked descriptor is still the folder at `folder`: another start may have removed
// it between its making and the lock.
bool still_there(int fd, const std::filesystem::path& folder) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::lstat(folder.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

std::string failure(int error) { return "dossier de l'icône : " + platform::system_error_text(error); }

}  // namespace

std::expected<IconFolder, std::string> IconFolder::create(const std::filesystem::path& parent) {
  remove_unheld_folders(parent);
  for (int attempt = 0; attempt < 10; ++attempt) {
    const auto made = platform::make_fresh_folder((parent / kPrefix).string(), 0700);
    if (!made) return std::unexpected(failure(made.error()));
    const std::string pattern = made->string();
    platform::Descriptor held = open_folder(pattern);
    if (!held.valid()) continue;
    if (::flock(held.get(), LOCK_EX) == 0 && still_there(held.get(), pattern))
      return IconFolder(pattern, std::move(held));
  }
  return std::unexpected(failure(EAGAIN));
}

IconFolder::IconFolder(IconFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
  other.path_.clear();
}

IconFolder::~IconFolder() {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

}  // namespace tarnwick::webview
