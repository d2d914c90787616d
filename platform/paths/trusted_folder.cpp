#include "platform/paths/trusted_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/errors/os_error.hpp"

namespace tarnwick::platform {

std::expected<std::filesystem::path, std::string> trusted_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(folder, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  for (auto dir = resolved;; dir = dir.parent_path()) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) return std::unexpected(os_error_text(errno));
    if (!S_ISDIR(info.st_mode)) return std::unexpected(dir.string() + " n'est pas un dossier");
    const bool owner_trusted = info.st_uid == 0 || info.st_uid == ::geteuid();
    const bool others_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool shared_but_sticky = dir != resolved && (info.st_mode & S_ISVTX) != 0;
    if (!owner_trusted) return std::unexpected(dir.string() + " appartient à un autre utilisateur");
    if (others_write && !shared_but_sticky)
      return std::unexpected(dir.string() + " est modifiable par d'autres utilisateurs");
    if (dir == dir.root_path()) return resolved;
  }
}

}  // namespace tarnwick::platform
