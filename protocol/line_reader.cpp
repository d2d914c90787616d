#include "protocol/line_reader.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

namespace tarnwick::request_protocol {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` has something to read, or `deadline` has passed or `cut` is readable (false);
// the errno of a failed wait.
std::expected<bool, int> readable_before(int fd, Clock::time_point deadline, int cut) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd waiting[2] = {{fd, POLLIN, 0}, {cut, POLLIN, 0}};  // poll passes over a negative one
    const int ready = ::poll(waiting, 2, static_cast<int>(std::min<std::int64_t>(left, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(errno);
    if (waiting[1].revents != 0) return false;
    if (ready > 0) return true;
  }
}

// Reads the line, each wait ending at `deadline`; with `each_read`, a read that brings bytes moves
// the deadline to that long after it. An interrupted wait goes on towards the same deadline.
std::expected<void, LineError> read_until(int fd, std::string& line, std::size_t max_line,
                                          Clock::time_point deadline, int cut,
                                          std::optional<Clock::duration> each_read) {
  char buffer[4096];
  try {
    for (;;) {
      const auto ready = readable_before(fd, deadline, cut);
      if (!ready) return std::unexpected(LineError{LineFault::failed, ready.error()});
      if (!*ready) return std::unexpected(LineError{LineFault::timed_out});
      // Never more than the line may still hold, and one byte to tell an over-long line.
      const std::size_t room = max_line + 1 - line.size();
      const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, room), MSG_DONTWAIT);
      if (got < 0) {
        // Woken by poll, the data can still be gone (a checksum that failed, say): wait again.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return std::unexpected(LineError{LineFault::failed, errno});
      }
      if (got == 0) return {};
      if (each_read) deadline = Clock::now() + *each_read;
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

}  // namespace

std::expected<void, LineError> read_line(int fd, std::string& line, std::size_t max_line, WholeLineBy bound) {
  return read_until(fd, line, max_line, bound.deadline, bound.cut, std::nullopt);
}

std::expected<void, LineError> read_line(int fd, std::string& line, std::size_t max_line,
                                         EachReadWithin bound) {
  const auto each_read = std::chrono::ceil<Clock::duration>(bound.timeout);
  return read_until(fd, line, max_line, Clock::now() + each_read, -1, each_read);
}

}  // namespace tarnwick::request_protocol
