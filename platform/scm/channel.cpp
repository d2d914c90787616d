#include "platform/scm/channel.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace tarnwick::platform::scm {

bool send_message(int fd, std::string_view message) {
  for (;;) {
    const ssize_t n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(message.size());
  }
}

std::optional<std::string> receive_message(int fd) {
  std::string buffer(kMaxMessage, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
}

std::vector<std::string_view> split_words(std::string_view message) {
  std::vector<std::string_view> words;
  while (!message.empty()) {
    const auto space = message.find(' ');
    words.push_back(message.substr(0, space));
    if (space == std::string_view::npos) break;
    message.remove_prefix(space + 1);
  }
  return words;
}

}  // namespace tarnwick::platform::scm
