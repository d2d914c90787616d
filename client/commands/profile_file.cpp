#include "client/commands/profile_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/files.hpp"
#include "platform/process/process.hpp"
#include "protocol/profile.hpp"

namespace tarnwick::commands {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> profile_file(const platform::Places& places, std::string_view file_name,
                                                  std::string_view what) {
  auto path = profile::client_file(places, file_name);
  if (path) return std::move(*path);
  if (path.error().appdata_missing) return std::unexpected(std::string("dossier APPDATA introuvable"));
  return std::unexpected("création dossier " + std::string(what) + " : " +
                         platform::os_error_text(path.error().folder_error));
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
  auto content = platform::read_own_file(path, ::geteuid());
  if (!content) return std::unexpected(platform::os_error_text(content.error()));
  return std::move(*content);
}

std::expected<void, std::string> write_whole(const fs::path& path, std::string_view bytes) {
  // The replacement is a new file renamed over the old, which the old one's mode cannot stop; a
  // file the user made read-only refuses the write as a write in its place would. Checked with
  // the caller's effective identity, so root writes as root does.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
    return std::unexpected(platform::os_error_text(errno));
  }
  auto written = platform::replace_file(path, bytes);
  if (!written) return std::unexpected(platform::os_error_text(written.error()));
  return {};
}

}  // namespace tarnwick::commands
