#include "lib/updater/package_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace tarnwick::updater {
namespace {

std::optional<std::filesystem::path> cache_home() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && *cache == '/') return std::filesystem::path(cache);
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return std::filesystem::path(home) / ".cache";
  return std::nullopt;
}

std::unexpected<std::string> fail(const std::string& cause) {
  return std::unexpected("dossier des mises à jour : " + cause);
}

}  // namespace

std::expected<std::filesystem::path, std::string> package_dir() {
  const auto cache = cache_home();
  if (!cache) return fail("dossier de cache introuvable");
  const std::filesystem::path parent = *cache / "Tarnwick";
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail(ec.message());
  const std::filesystem::path dir = parent / "updates";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));

  // Judge the folder through a descriptor of it, so the checks and the narrowing hit the same one.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return fail(errno == ELOOP || errno == ENOTDIR ? std::string("n'est pas un dossier")
                                                   : std::strerror(errno));
  }
  struct FdGuard {
    int fd;
    ~FdGuard() { ::close(fd); }
  } guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (st.st_uid != ::geteuid()) return fail("appartient à un autre utilisateur");
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) return fail(std::strerror(errno));
  return dir;
}

}  // namespace tarnwick::updater
