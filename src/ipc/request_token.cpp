#include "src/ipc/request_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "platform/paths/paths.hpp"

namespace tarnwick::ipc {
namespace {

// White space in the Unicode sense, as the client's own trimming of the file understands it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space character at the start of the text (one to three bytes), or 0.
std::size_t white_prefix(std::string_view t) {
  if (t.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(t[0]);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  if (b0 >= 0xC2 && b0 <= 0xDF && t.size() >= 2) {
    const char32_t c = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(t[1]) & 0x3Fu);
    return (static_cast<unsigned char>(t[1]) & 0xC0u) == 0x80 && is_white_space(c) ? 2 : 0;
  }
  if ((b0 & 0xF0u) == 0xE0 && t.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(t[1]);
    const auto b2 = static_cast<unsigned char>(t[2]);
    if ((b1 & 0xC0u) != 0x80 || (b2 & 0xC0u) != 0x80) return 0;
    const char32_t c = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    return is_white_space(c) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character at the end of the text, or 0.
std::size_t white_suffix(std::string_view t) {
  for (std::size_t len = 1; len <= 3 && len <= t.size(); ++len) {
    const auto tail = t.substr(t.size() - len);
    if (white_prefix(tail) == len) return len;
  }
  return 0;
}

std::string_view trim(std::string_view text) {
  while (const auto n = white_prefix(text)) text.remove_prefix(n);
  while (const auto n = white_suffix(text)) text.remove_suffix(n);
  return text;
}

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
  const auto token = trim(*content);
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
