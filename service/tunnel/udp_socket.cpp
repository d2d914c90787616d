#include "service/tunnel/udp_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <variant>

#include "platform/process/process.hpp"
#include "service/tunnel/route_lookup.hpp"

namespace tarnwick::tunnel {

namespace {

constexpr int kSocketBuffer = 4 << 20;

// An IPv6 endpoint is given as such, so that connecting the IPv4 socket to it fails as the
// system says.
std::pair<sockaddr_storage, socklen_t> to_sockaddr(const Endpoint& endpoint) {
  sockaddr_storage storage{};
  if (const auto* v4 = std::get_if<Ipv4Address>(&endpoint.address)) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(endpoint.port);
    std::memcpy(&in->sin_addr, v4->octets.data(), 4);
    return {storage, sizeof(sockaddr_in)};
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(endpoint.port);
  std::memcpy(&in6->sin6_addr, std::get<Ipv6Address>(endpoint.address).octets.data(), 16);
  return {storage, sizeof(sockaddr_in6)};
}

}  // namespace

std::expected<UdpSocket, std::string> UdpSocket::open(const Endpoint& server) {
  auto socket = bind_any(0);
  if (!socket) return socket;
  socket->hold_to_route(server);
  if (auto connected = socket->connect_to(server); !connected) return std::unexpected(connected.error());
  return socket;
}

std::expected<UdpSocket, std::string> UdpSocket::bind_any(std::uint16_t port) {
  UdpSocket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.fd_.valid()) return std::unexpected("socket UDP : " + platform::os_error_text(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    return std::unexpected("socket UDP : " + platform::os_error_text(errno));
  // Room for the bursts a fast link brings while the loop is busy: with the default few hundred
  // KiB, datagrams overflow and TCP inside the tunnel backs off. Best effort: the privileged
  // form first, then what the system's limit allows.
  for (const int option : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    const int size = kSocketBuffer;
    if (::setsockopt(socket.fd(), SOL_SOCKET, option, &size, sizeof size) != 0) {
      const int plain = option == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF;
      (void)::setsockopt(socket.fd(), SOL_SOCKET, plain, &size, sizeof size);
    }
  }
  return socket;
}

std::expected<void, std::string> UdpSocket::connect_to(const Endpoint& peer) {
  const auto [address, length] = to_sockaddr(peer);
  if (::connect(fd(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    return std::unexpected("connexion UDP : " + platform::os_error_text(errno));
  const int flags = ::fcntl(fd(), F_GETFL);
  if (flags < 0 || ::fcntl(fd(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected("non-bloquant : " + platform::os_error_text(errno));
  return {};
}

void UdpSocket::hold_to_route(const Endpoint& server) {
  const auto* v4 = std::get_if<Ipv4Address>(&server.address);
  if (v4 == nullptr) return;  // the connection refuses it anyway
  const auto index = outgoing_interface(*v4);
  if (!index) return;  // no route: the connection says so
  const int value = static_cast<int>(*index);
  if (::setsockopt(fd(), SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) == 0) interface_ = *index;
}

std::optional<Ipv4Address> UdpSocket::source() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
      local.sin_addr.s_addr == htonl(INADDR_ANY))
    return std::nullopt;
  Ipv4Address address;
  std::memcpy(address.octets.data(), &local.sin_addr, 4);
  return address;
}

}  // namespace tarnwick::tunnel
