#include "service/tunnel/server_route_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "lib/net/ip_address.hpp"
#include "platform/files/descriptor.hpp"
#include "platform/files/files.hpp"
#include "protocol/profile.hpp"

namespace tarnwick::tunnel {
namespace {

// Room for a dotted address and its line feed, and a little more to tell a longer file apart.
constexpr std::size_t kMaxRecord = 32;

}  // namespace

std::filesystem::path server_route_record_path(const platform::Places& places) {
  return profile::program_data_folder(places) / "server_route";
}

void record_server_route(const platform::Places& places, std::string_view server) {
  const auto path = server_route_record_path(places);
  (void)platform::make_folders(path.parent_path(), profile::kProgramDataFolderMode);
  // Never through a link: the service writes here with every right there is.
  const auto file =
      platform::open_at(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!file) return;
  (void)platform::write_all(file->get(), std::string(server) + "\n");
}

std::optional<std::string> recorded_server_route(const platform::Places& places) {
  const platform::Descriptor file(
      ::open(server_route_record_path(places).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::array<char, kMaxRecord> buffer{};
  const auto got = platform::read_all(file.get(), buffer);
  if (!got) return std::nullopt;
  std::string_view text(buffer.data(), *got);
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  const auto address = net::parse_ipv4(text);
  if (!address) return std::nullopt;
  return to_string(*address);
}

void forget_server_route(const platform::Places& places) {
  std::error_code ec;
  std::filesystem::remove(server_route_record_path(places), ec);
}

}  // namespace tarnwick::tunnel
