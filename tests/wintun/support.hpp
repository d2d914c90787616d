#pragma once
// What the adapter tests share: a private network namespace for each test, the `ip` tool, and
// IPv4/UDP packets built and read by hand.
#include <netinet/in.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::wintun_test {

// Moves the calling process into a fresh network namespace of its own, with loopback up and IPv6
// off (so the kernel sends no router solicitations into the devices under test). The namespace
// and every device in it vanish when the process ends. Returns an error text or nothing.
std::optional<std::string> enter_private_network();

struct Run {
  int status = -1;  // exit code, or -1 when the program did not run or end normally
  std::string output;
};
// Runs a program found on PATH with these arguments, stdout captured.
Run run(const std::vector<std::string>& argv);

bool device_exists(const std::string& name);
std::optional<int> device_mtu(const std::string& name);
std::optional<short> device_flags(const std::string& name);
// The device's alias as `ip` shows it, or nothing.
std::optional<std::string> device_alias(const std::string& name);

// A fresh directory under the temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& file, const void* data, std::size_t size);

in_addr ipv4(const char* text);

struct UdpPacket {
  in_addr source{};
  in_addr destination{};
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::string payload;
};
// An IPv4 packet carrying one UDP datagram, with a correct header checksum.
std::vector<std::uint8_t> build_udp(const UdpPacket& packet);
// The datagram in an IPv4 packet, or nothing when it is not one.
std::optional<UdpPacket> parse_udp(const std::uint8_t* data, std::size_t size);

// A UDP socket bound to address:port (port 0: any), or -1.
int udp_socket(const char* address, std::uint16_t port);
bool send_udp(int socket, const char* address, std::uint16_t port, const std::string& payload);
// Waits up to `timeout_ms` for the descriptor to poll readable.
bool readable(int fd, int timeout_ms);

}  // namespace tarnwick::wintun_test
