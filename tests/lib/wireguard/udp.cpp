/*
 * Opens IPv4 UDP sockets for the test traffic. open_udp binds to a dotted address and port, and
 * connects when a remote is given; if any step fails it closes the descriptor, so the caller gets
 * either an open socket or -1. local_port reads back the port the kernel picked after a bind to
 * port 0.
 */
#include "tests/lib/wireguard/udp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwick::wireguard::test {

namespace {
sockaddr_in address_of(const std::string& ip, unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}
}  // namespace

int open_udp(const std::string& local, unsigned short port, const std::string& remote,
             unsigned short remote_port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in l = address_of(local, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&l), sizeof l) != 0) {
    ::close(fd);
    return -1;
  }
  // An unconnected socket can send to any address and receive from any address.
  if (!remote.empty()) {
    const sockaddr_in r = address_of(remote, remote_port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&r), sizeof r) != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

unsigned short local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace tarnwick::wireguard::test
