#pragma once
// The client's way to the service's request port: the fixed address and one bounded connection
// attempt, shared by the request client and the service check.
#include <netinet/in.h>

#include <chrono>
#include <expected>
#include <string>

namespace tarnwick::ipc {

// The service's address, 127.0.0.1:48921, as a socket address; the error is the parser's reason.
std::expected<sockaddr_in, std::string> service_endpoint();

// An open socket, closed when the object goes.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// One TCP connection attempt to `endpoint` that lasts at most `attempt`; the connected socket is
// in blocking mode. A failed attempt always takes its whole time, even when the connection was
// refused at once: Windows spends that time retrying a refused loopback connection, and every
// caller paces its retries by the attempt's length.
std::expected<Socket, std::string> connect_attempt(const sockaddr_in& endpoint,
                                                   std::chrono::milliseconds attempt);

}  // namespace tarnwick::ipc
