#include "src/tunnel/server_route_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/files/descriptor.hpp"
#include "platform/paths/paths.hpp"
#include "src/tunnel/config.hpp"

namespace tarnwick::tunnel {
namespace {

// Room for a dotted address and its line feed, and a little more to tell a longer file apart.
constexpr std::size_t kMaxRecord = 32;

}  // namespace

std::filesystem::path server_route_record_path() {
  return platform::program_data_dir() / "Tarnwick" / "server_route";
}

void record_server_route(std::string_view server) {
  const auto path = server_route_record_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // Never through a link: the service writes here with every right there is.
  const platform::Descriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return;
  const std::string line = std::string(server) + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t put = ::write(file.get(), line.data() + done, line.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<std::size_t>(put);
  }
}

std::optional<std::string> recorded_server_route() {
  const platform::Descriptor file(
      ::open(server_route_record_path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  char buffer[kMaxRecord];
  std::size_t got = 0;
  while (got < sizeof buffer) {
    const ssize_t n = ::read(file.get(), buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string_view text(buffer, got);
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  const auto address = parse_ipv4(text);
  if (!address) return std::nullopt;
  return to_string(*address);
}

void forget_server_route() {
  std::error_code ec;
  std::filesystem::remove(server_route_record_path(), ec);
}

}  // namespace tarnwick::tunnel
