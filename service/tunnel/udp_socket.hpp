#pragma once
// The tunnel's UDP socket to the server: one owned descriptor from opening to closing.
#include <expected>
#include <optional>
#include <string>

#include "platform/files/descriptor.hpp"
#include "service/tunnel/config.hpp"

namespace tarnwick::tunnel {

class UdpSocket {
 public:
  // An IPv4 socket bound to 0.0.0.0:0, connected to `server`, non-blocking. The error names the
  // step that failed (making or binding the socket, connecting it, making it non-blocking) and
  // its cause. It is held to the interface that the route to the server leaves by now, so that
  // its datagrams never take another way (into the tunnel's own adapter, when the route to the
  // server falls to the adapter's routes): with that interface gone or down, sends are refused.
  // Where the system cannot say or will not hold it, the socket follows the routes.
  static std::expected<UdpSocket, std::string> open(const Endpoint& server);
  // The first half of `open`: bound to 0.0.0.0:`port` with the tunnel's buffer sizes, still
  // blocking and unconnected (a peer that waits to learn who it talks to).
  static std::expected<UdpSocket, std::string> bind_any(std::uint16_t port);
  // The second half: connected to `peer`, then non-blocking.
  std::expected<void, std::string> connect_to(const Endpoint& peer);
  // Takes over a descriptor that is already connected and non-blocking.
  static UdpSocket adopt(int fd) { return UdpSocket(fd); }

  UdpSocket(UdpSocket&&) noexcept = default;
  UdpSocket& operator=(UdpSocket&&) noexcept = default;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_.get(); }
  // The address the system fixed as the source when the socket was connected; nothing before.
  std::optional<Ipv4Address> source() const;
  // The index of the interface the socket is held to; 0 when it follows the routes.
  unsigned interface() const { return interface_; }

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  // Holds the socket to the interface its datagrams for `server` would leave by now.
  void hold_to_route(const Endpoint& server);

  platform::Descriptor fd_;
  unsigned interface_ = 0;
};

}  // namespace tarnwick::tunnel
