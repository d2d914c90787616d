#pragma once
// What the adapter tests share beyond the common test support (a private network namespace for
// each test, programs run, scratch folders): the devices' state, and IPv4/UDP packets built and
// read by hand.
#include <netinet/in.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/netns.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/wait.hpp"

namespace tarnwick::wintun_test {

using test_support::enter_private_network;
using test_support::run;
using test_support::TempDir;

bool device_exists(const std::string& name);
std::optional<int> device_mtu(const std::string& name);
std::optional<short> device_flags(const std::string& name);
// The device's alias as `ip` shows it, or nothing.
std::optional<std::string> device_alias(const std::string& name);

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
using test_support::readable;

}  // namespace tarnwick::wintun_test
