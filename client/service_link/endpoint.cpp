/*
 * Builds the service's loopback address and makes one bounded TCP connection attempt to it.
 * attempt_once connects in non-blocking mode, polls for writability until the deadline, reads the
 * outcome from SO_ERROR, then switches the socket back to blocking. connect_attempt wraps it and,
 * on failure, sleeps until the deadline so each failed attempt takes its full time.
 */
#include "client/service_link/endpoint.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "platform/process/process.hpp"
#include "protocol/protocol.hpp"

namespace tarnwick::service_link {
namespace {

std::expected<platform::Descriptor, std::string> attempt_once(const sockaddr_in& endpoint,
                                                              std::chrono::steady_clock::time_point until) {
  // Non-blocking so connect returns at once with EINPROGRESS and the wait can be bounded by poll;
  // CLOEXEC keeps the descriptor out of child processes.
  platform::Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return std::unexpected(platform::os_error_text(errno));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(platform::os_error_text(errno));
    for (;;) {
      // Rounded up: 0.4 ms left becomes 1 ms rather than 0, so poll still waits instead of the
      // loop reporting a deadline that has not passed.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(platform::os_error_text(ETIMEDOUT));
      pollfd wanted{socket.get(), POLLOUT, 0};
      const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
      // An interrupted poll is retried with the time left computed afresh.
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected(platform::os_error_text(errno));
      // Writability ends the wait but does not say the connection succeeded; that is read next
      // from SO_ERROR.
      if (ready == 0) continue;  // the loop's own check ends it at the deadline
      break;
    }
    int error = 0;
    socklen_t size = sizeof error;
    // If getsockopt itself fails, its errno stands as the connection's error.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return std::unexpected(platform::os_error_text(error));
  }
  // Reached both after an immediate connect and after a waited one, so every socket returned is in
  // blocking mode.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(platform::os_error_text(errno));
  }
  return socket;
}

}  // namespace

std::expected<sockaddr_in, std::string> service_endpoint() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(request_protocol::kEndpointPort);
  const std::string host(request_protocol::kEndpointAddress);
  // inet_pton returns 1 only for a valid dotted address; both 0 and -1 fail here.
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    return std::unexpected(std::string("invalid socket address syntax"));
  }
  return address;
}

std::expected<platform::Descriptor, std::string> connect_attempt(const sockaddr_in& endpoint,
                                                                 std::chrono::milliseconds attempt) {
  const auto until = std::chrono::steady_clock::now() + attempt;
  auto connected = attempt_once(endpoint, until);
  // Sleeps only on failure; a successful attempt returns at once.
  if (!connected) std::this_thread::sleep_until(until);
  return connected;
}

}  // namespace tarnwick::service_link
