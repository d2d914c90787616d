/*
 * Helpers for the adapter tests: they look up a network device by name, through an ioctl on a
 * short-lived socket or through the output of `ip`, build and parse plain IPv4 UDP packets, and
 * open, bind and send on IPv4 UDP sockets. build_udp writes a 20-byte header with its checksum,
 * and parse_udp reads back what it writes. parse_udp refuses any packet whose lengths disagree
 * with the bytes it is given.
 */
#include "tests/platform/wintun/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace tarnwick::wintun_test {
namespace {

// The datagram socket exists only as a handle for the device ioctl and is closed before returning.
// Copying at most IFNAMSIZ-1 bytes into the zeroed request keeps the name terminated. Returns
// nothing when either the socket or the ioctl fails.
std::optional<ifreq> device_request(const std::string& name, unsigned long request) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const int result = ::ioctl(fd, request, &ifr);
  ::close(fd);
  if (result < 0) return std::nullopt;
  return ifr;
}

// Ones' complement sum of big-endian 16-bit words, always starting from zero. An odd last byte
// counts as the high byte of a word padded with zero. Carries are folded back in until none
// remain, so 0x1FFFE becomes 0xFFFF before the complement.
std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2 != 0) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

bool device_exists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

std::optional<int> device_mtu(const std::string& name) {
  auto ifr = device_request(name, SIOCGIFMTU);
  if (!ifr) return std::nullopt;
  return ifr->ifr_mtu;
}

std::optional<short> device_flags(const std::string& name) {
  auto ifr = device_request(name, SIOCGIFFLAGS);
  if (!ifr) return std::nullopt;
  return ifr->ifr_flags;
}

std::optional<std::string> device_alias(const std::string& name) {
  // Returns nothing when the command fails or its one-line output has no "alias " marker.
  // Otherwise it keeps everything after the first marker and trims trailing newlines, spaces and
  // backslashes.
  const test_support::RunResult shown = run({"ip", "-o", "link", "show", "dev", name});
  if (shown.exit_code != 0) return std::nullopt;
  const std::string marker = "alias ";
  const auto at = shown.out.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string alias = shown.out.substr(at + marker.size());
  while (!alias.empty() && (alias.back() == '\n' || alias.back() == ' ' || alias.back() == '\\'))
    alias.pop_back();
  return alias;
}

void write_file(const std::filesystem::path& file, const void* data, std::size_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

in_addr ipv4(const char* text) {
  in_addr address{};
  ::inet_pton(AF_INET, text, &address);
  return address;
}

std::vector<std::uint8_t> build_udp(const UdpPacket& packet) {
  const std::size_t total = sizeof(iphdr) + sizeof(udphdr) + packet.payload.size();
  std::vector<std::uint8_t> bytes(total);
  auto* ip = reinterpret_cast<iphdr*>(bytes.data());
  ip->version = 4;
  ip->ihl = 5;
  ip->tot_len = htons(static_cast<std::uint16_t>(total));
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->saddr = packet.source.s_addr;
  ip->daddr = packet.destination.s_addr;
  // The sum runs while the check field is still zero from the vector's initialization, and after
  // every other header field is set, so the header later sums to zero. The value is in host order,
  // hence htons.
  ip->check = htons(checksum(bytes.data(), sizeof(iphdr)));
  auto* udp = reinterpret_cast<udphdr*>(bytes.data() + sizeof(iphdr));
  udp->source = htons(packet.source_port);
  udp->dest = htons(packet.destination_port);
  udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + packet.payload.size()));
  udp->check = 0;  // optional over IPv4
  std::memcpy(bytes.data() + sizeof(iphdr) + sizeof(udphdr), packet.payload.data(), packet.payload.size());
  return bytes;
}

std::optional<UdpPacket> parse_udp(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(iphdr)) return std::nullopt;
  iphdr ip;
  std::memcpy(&ip, data, sizeof ip);
  const std::size_t header = ip.ihl * 4u;
  // The total length must equal size exactly, so truncated or padded buffers are refused, and an
  // ihl below 5 is rejected. Any IP options are skipped by using ihl to find the UDP header.
  if (ip.version != 4 || ip.protocol != IPPROTO_UDP || header < sizeof(iphdr) ||
      size < header + sizeof(udphdr) || ntohs(ip.tot_len) != size) {
    return std::nullopt;
  }
  udphdr udp;
  std::memcpy(&udp, data + header, sizeof udp);
  const std::size_t udp_size = ntohs(udp.len);
  // A UDP length past the buffer is refused. A UDP length shorter than the IP payload cuts the
  // returned payload at the UDP length.
  if (udp_size < sizeof(udphdr) || header + udp_size > size) return std::nullopt;
  UdpPacket packet;
  packet.source.s_addr = ip.saddr;
  packet.destination.s_addr = ip.daddr;
  packet.source_port = ntohs(udp.source);
  packet.destination_port = ntohs(udp.dest);
  packet.payload.assign(reinterpret_cast<const char*>(data + header + sizeof(udphdr)),
                        udp_size - sizeof(udphdr));
  return packet;
}

// Returns -1 if the socket cannot be made or bound; port 0 leaves the choice of port to the
// system.
int udp_socket(const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = ipv4(address);
  local.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_udp(int socket, const char* address, std::uint16_t port, const std::string& payload) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = ipv4(address);
  to.sin_port = htons(port);
  // A partial send counts as failure, just like an error.
  return ::sendto(socket, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(payload.size());
}

}  // namespace tarnwick::wintun_test
