#include "service/server/connection.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "platform/files/descriptor.hpp"
#include "platform/files/files.hpp"
#include "protocol/line_reader.hpp"
#include "protocol/protocol.hpp"

namespace tarnwick::service {
namespace {

using Clock_ms = std::chrono::milliseconds;

// An over-long line is answered, then what the client still sends is read and dropped for a
// moment, so closing does not reset the connection before the reply has reached it.
constexpr Clock_ms kDrainTime{2000};
constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;

void set_receive_timeout(int fd, Clock_ms timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void drain(int fd) {
  ::shutdown(fd, SHUT_WR);
  set_receive_timeout(fd, Clock_ms(200));
  const auto until = std::chrono::steady_clock::now() + kDrainTime;
  std::size_t dropped = 0;
  char buffer[16384];
  while (dropped < kDrainBytes && std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

}  // namespace

void serve_connection(int fd, std::chrono::milliseconds read_timeout, int cut,
                      const std::function<std::string(std::string line)>& answer) {
  const platform::Descriptor connection(fd);  // closed however the request ends
  const auto deadline = std::chrono::steady_clock::now() + read_timeout;

  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  std::string line;
  const auto read = request_protocol::read_line(fd, line, request_protocol::kMaxRequestLine,
                                                request_protocol::WholeLineBy{deadline, cut});
  const bool too_long = !read && read.error().fault == request_protocol::LineFault::too_long;
  if (!read && !too_long) return;

  const std::string reply = answer(std::move(line));
  // A client that has gone misses its reply; nobody else is owed it, nor is anything more sent.
  if (reply.empty() || !platform::send_all(fd, reply)) return;
  if (too_long) drain(fd);
}

}  // namespace tarnwick::service
