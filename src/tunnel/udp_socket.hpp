#pragma once
// The tunnel's UDP socket to the server: one owned descriptor from opening to closing.
#include <expected>
#include <string>

#include "src/tunnel/config.hpp"

namespace tarnwick::tunnel {

class UdpSocket {
 public:
  // An IPv4 socket bound to 0.0.0.0:0, connected to `server`, non-blocking. The error is the
  // French text of the step that failed ("socket UDP : ", "connexion UDP : ", "non-bloquant : ").
  static std::expected<UdpSocket, std::string> open(const Endpoint& server);
  // Takes over a descriptor that is already connected and non-blocking.
  static UdpSocket adopt(int fd) { return UdpSocket(fd); }

  UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tarnwick::tunnel
