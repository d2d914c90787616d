#include "src/commands/profile_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "lib/json/utf8.hpp"
#include "platform/files/files.hpp"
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
    return std::unexpected("création dossier " + std::string(what) + " : " +
                           platform::os_error_text(ec.value()));
  }
  return folder / file_name;
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return std::unexpected(platform::os_error_text(bytes.error()));
  return std::move(*bytes);
}

std::expected<void, std::string> write_whole(const fs::path& path, std::string_view bytes) {
  auto written = platform::write_whole_file(path, bytes);
  if (!written) return std::unexpected(platform::os_error_text(written.error()));
  return {};
}

}  // namespace tarnwick::commands
