// A WireGuard server peer for the tunnel benchmark, built from this project's data path: the
// Debian wireguard-go that plays the server elsewhere moves about 1 Gbit/s at most, one packet per
// system call, so every client measured against it meets that ceiling instead of its own.
//
// Usage (as root, in the server's namespace):
//   tw_bench_server_peer <device> <port> <private key file> <peer public key>
// Makes the adapter <device> (the caller gives it its address and brings it up), waits on
// 0.0.0.0:<port> for the client's first datagram, connects the socket to that client and then
// answers it until SIGTERM or SIGINT. "ready" on stdout once the adapter exists.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <fstream>
#include <iostream>
#include <string>

#include "lib/text/decimal.hpp"
#include "platform/process/process.hpp"
#include "protocol/profile.hpp"
#include "service/tunnel/config.hpp"
#include "service/tunnel/packet_loop.hpp"
#include "service/tunnel/runtime.hpp"
#include "service/tunnel/udp_socket.hpp"
#include "service/tunnel/wintun_file.hpp"

namespace tw = tarnwick::tunnel;

namespace {

int fail(const std::string& what) {
  std::cerr << "tw_bench_server_peer: " << what << "\n";
  return 1;
}

// Waits for the first datagram without taking it, so that the loop opens it, and returns its
// sender. The endpoint; else the errno of the step that failed, or 0 when a stop signal came first.
std::expected<tw::Endpoint, int> first_sender(int fd, int stop_fd) {
  std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
  while (::poll(fds.data(), fds.size(), -1) < 0)
    if (errno != EINTR) return std::unexpected(errno);
  if (fds[1].revents != 0) return std::unexpected(0);
  std::uint8_t byte = 0;
  sockaddr_in from{};
  socklen_t length = sizeof from;
  if (::recvfrom(fd, &byte, 1, MSG_PEEK, reinterpret_cast<sockaddr*>(&from), &length) < 0)
    return std::unexpected(errno);
  tw::Ipv4Address address;
  std::memcpy(address.octets.data(), &from.sin_addr, 4);
  return tw::Endpoint{address, ntohs(from.sin_port)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: <device> <port> <private key file> <peer public key>");
  const std::string device = argv[1];
  const auto port = tarnwick::text::parse_unsigned(argv[2], 65535);
  std::string private_text;
  std::getline(std::ifstream(argv[3]), private_text);
  const auto private_key = tw::decode_key(private_text);
  const auto public_key = tw::decode_key(argv[4]);
  if (!port || !private_key || !public_key) return fail("bad port or key");

  // The stop signals arrive as a descriptor, so that the adapter is always released on the way
  // out (it would outlive a killed process and keep its name taken).
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const int stop_fd = ::signalfd(-1, &stop, SFD_CLOEXEC);
  if (stop_fd < 0) return fail("signalfd: " + tarnwick::platform::os_error_text(errno));

  // A program of its own: its places are read once, here.
  const auto places = tarnwick::platform::places_from_environment();
  auto library_path = tw::extract_wintun(places.temp);
  if (!library_path) return fail(library_path.error());
  auto library = tarnwick::wintun::Library::load(library_path->path());
  if (!library) return fail("wintun: " + library.error().text);
  auto adapter = (*library)->create_adapter(device, device);
  if (!adapter) return fail("adapter: " + adapter.error().text);
  (void)(*adapter)->set_mtu(static_cast<std::uint32_t>(tw::kDefaultMtu));
  auto session = (*adapter)->start_session(tarnwick::wintun::max_session_capacity);
  if (!session) return fail("session: " + session.error().text);

  auto socket = tw::UdpSocket::bind_any(static_cast<std::uint16_t>(*port));
  if (!socket) return fail(socket.error());
  std::cout << "ready" << std::endl;

  const auto client = first_sender(socket->fd(), stop_fd);
  if (!client && client.error() == 0) return 0;
  if (!client) return fail("first datagram: " + tarnwick::platform::os_error_text(client.error()));
  if (auto connected = socket->connect_to(*client); !connected) return fail(connected.error());
  tw::TunnelConfig config;
  config.private_key = *private_key;
  config.public_key = *public_key;
  config.endpoint = *client;
  config.allowed_ips = {{tw::Ipv4Address{{10, 66, 0, 2}}, 32}};  // the client's tunnel address
  // The loop's lines go where the service's would.
  const tarnwick::service_log::Log log(tarnwick::profile::service_log(places));
  auto runtime = tw::Runtime::build(log);
  if (!runtime) return fail("runtime: " + runtime.error());
  auto task = tw::spawn_loop(**runtime, log, config, *session, tw::LoopCounters{}, std::move(*socket));
  if (!task) return fail(task.error());

  signalfd_siginfo taken{};
  while (::read(stop_fd, &taken, sizeof taken) < 0 && errno == EINTR) {
  }
  task->abort();
  (*runtime)->shutdown();
  return 0;
}
