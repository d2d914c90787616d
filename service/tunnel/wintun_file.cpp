#include "service/tunnel/wintun_file.hpp"

#include "platform/files/descriptor.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/paths.hpp"
#include "platform/process/process.hpp"
#include "platform/wintun/embedded.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <system_error>
#include <utility>

namespace tarnwick::tunnel {
namespace {

namespace fs = std::filesystem;

// A new folder of ours, made with a name nobody could guess before: the library is loaded into a
// privileged process from there, and the temporary folder here is shared by all users (unlike the
// system's own temporary folder on Windows).
std::expected<fs::path, std::string> make_private_folder(const fs::path& temp) {
  // A temporary folder that is missing is made as the folder itself is, private.
  if (auto made = platform::make_folders(temp, 0700); !made)
    return std::unexpected(platform::os_error_text(made.error()));
  const auto made = platform::make_fresh_folder((temp / "tarnwick-").string(), 0700);
  if (!made) return std::unexpected(platform::os_error_text(made.error()));
  const fs::path& folder = *made;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(platform::os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(folder.string() + " n'est pas un dossier");
  if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(folder.string() + " est ouvert à d'autres utilisateurs");
  }
  return folder;
}

}  // namespace

ExtractedLibrary::ExtractedLibrary(fs::path folder) : folder_(std::move(folder)) {}

ExtractedLibrary::ExtractedLibrary(ExtractedLibrary&& other) noexcept
    : folder_(std::exchange(other.folder_, {})) {}

ExtractedLibrary::~ExtractedLibrary() {
  if (folder_.empty()) return;
  ::unlink(path().c_str());
  ::rmdir(folder_.c_str());
}

std::expected<ExtractedLibrary, std::string> extract_wintun(const fs::path& temp_folder) {
  auto folder = make_private_folder(temp_folder);
  if (!folder) return std::unexpected("temp : " + folder.error());
  ExtractedLibrary library(std::move(*folder));

  auto file = platform::open_at(AT_FDCWD, library.path().c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (!file) return std::unexpected("écriture wintun.dll : " + platform::os_error_text(file.error()));
  const auto dll = wintun::wintun_dll();
  auto written = platform::write_all(file->get(), {reinterpret_cast<const char*>(dll.data()), dll.size()});
  if (written && !file->close()) written = std::unexpected(errno);
  if (!written) return std::unexpected("écriture wintun.dll : " + platform::os_error_text(written.error()));
  return library;
}

}  // namespace tarnwick::tunnel
