#include "protocol/line_reader.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace tarnwick::ipc {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` has something to read or `deadline` has passed; the errno of a failed wait.
std::expected<bool, int> readable_before(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<std::int64_t>(left, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(errno);
    if (ready > 0) return true;
  }
}

bool is_time_out(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT; }

}  // namespace

std::expected<void, LineError> read_line(int fd, std::string& line, std::size_t max_line,
                                         std::optional<Clock::time_point> deadline) {
  char buffer[4096];
  try {
    for (;;) {
      if (deadline) {
        const auto ready = readable_before(fd, *deadline);
        if (!ready) return std::unexpected(LineError{LineFault::failed, ready.error()});
        if (!*ready) return std::unexpected(LineError{LineFault::timed_out});
      }
      // Never more than the line may still hold, and one byte to tell an over-long line.
      const std::size_t room = max_line + 1 - line.size();
      const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, room), deadline ? MSG_DONTWAIT : 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        // Woken by poll, the data can still be gone (a checksum that failed, say): wait again.
        if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (is_time_out(errno)) return std::unexpected(LineError{LineFault::timed_out, errno});
        return std::unexpected(LineError{LineFault::failed, errno});
      }
      if (got == 0) return {};
      const auto* lf = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(got)));
      line.append(buffer,
                  lf != nullptr ? static_cast<std::size_t>(lf - buffer) : static_cast<std::size_t>(got));
      if (line.size() > max_line) return std::unexpected(LineError{LineFault::too_long});
      if (lf != nullptr) return {};
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(LineError{LineFault::failed, ENOMEM});
  }
}

}  // namespace tarnwick::ipc
