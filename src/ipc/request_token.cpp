#include "src/ipc/request_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "lib/json/utf8.hpp"
#include "platform/paths/paths.hpp"

namespace tarnwick::ipc {
namespace {

// The token is 64 characters; anything far beyond that is not a token and is not read whole.
constexpr std::size_t kMaxTokenFile = 64 * 1024;

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > kMaxTokenFile) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return content;
}

}  // namespace

std::filesystem::path token_path_in_profile(const std::filesystem::path& profile) {
  return profile / platform::roaming_subdir() / "Tarnwick" / "ipc_token";
}

std::optional<std::string> find_request_token() {
  std::error_code ec;
  std::filesystem::directory_iterator it(platform::users_dir(), ec);
  if (ec) return std::nullopt;

  std::optional<std::filesystem::path> chosen;
  struct timespec chosen_time {};
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The entry's own type: a link that leads to a folder is not a profile of its own.
    const auto status = it->symlink_status(ec);
    if (ec || !std::filesystem::is_directory(status)) {
      ec.clear();
      continue;
    }
    const auto path = token_path_in_profile(it->path());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    const bool later = !chosen || st.st_mtim.tv_sec > chosen_time.tv_sec ||
                       (st.st_mtim.tv_sec == chosen_time.tv_sec && st.st_mtim.tv_nsec > chosen_time.tv_nsec);
    if (later) {
      chosen = path;
      chosen_time = st.st_mtim;
    }
  }
  if (!chosen) return std::nullopt;

  auto content = read_small_file(*chosen);
  if (!content) return std::nullopt;
  // White space in the Unicode sense, as the client's own trimming of the file understands it.
  const auto token = json::trim_unicode_space(*content);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

bool tokens_equal(std::string_view presented, std::string_view expected) noexcept {
  if (presented.size() != expected.size()) return false;
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    difference = static_cast<unsigned char>(difference | (static_cast<unsigned char>(presented[i]) ^
                                                          static_cast<unsigned char>(expected[i])));
  }
  return difference == 0;
}

}  // namespace tarnwick::ipc
