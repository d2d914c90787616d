#include "lib/updater/package_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "platform/errors/os_error.hpp"
#include "platform/files/files.hpp"

namespace tarnwick::updater {
namespace {

std::unexpected<std::string> fail(const std::string& cause) {
  return std::unexpected("dossier des mises à jour : " + cause);
}

// The folder `name` in `parent`, made with `mode` when absent; never a link.
std::expected<platform::Descriptor, std::string> open_subfolder(const platform::Descriptor& parent,
                                                                const char* name, mode_t mode) {
  if (auto made = platform::make_folder_at(parent.get(), name, mode); !made && made.error() != EEXIST)
    return fail(platform::system_error_text(made.error()));
  platform::Descriptor folder(::openat(parent.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    return fail(errno == ELOOP || errno == ENOTDIR ? std::string("n'est pas un dossier")
                                                   : platform::system_error_text(errno));
  }
  return folder;
}

}  // namespace

std::expected<platform::Descriptor, std::string> open_package_dir(
    const std::optional<std::filesystem::path>& cache, std::string_view product) {
  if (!cache) return fail("dossier de cache introuvable");
  if (auto made = platform::make_folders(*cache, 0700); !made)
    return fail(platform::system_error_text(made.error()));
  // The cache folder itself is the user's own choice and may be a link; below it none is followed.
  platform::Descriptor cache_folder(::open(cache->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cache_folder.valid()) return fail(platform::system_error_text(errno));
  auto product_folder = open_subfolder(cache_folder, std::string(product).c_str(), 0700);
  if (!product_folder) return std::unexpected(product_folder.error());
  auto folder = open_subfolder(*product_folder, "updates", 0700);
  if (!folder) return std::unexpected(folder.error());

  // Judged and narrowed through the descriptor, so the checks hit the folder that is then used.
  struct stat st {};
  if (::fstat(folder->get(), &st) != 0) return fail(platform::system_error_text(errno));
  if (st.st_uid != ::geteuid()) return fail("appartient à un autre utilisateur");
  if ((st.st_mode & 077) != 0 && ::fchmod(folder->get(), 0700) != 0)
    return fail(platform::system_error_text(errno));
  return folder;
}

}  // namespace tarnwick::updater
