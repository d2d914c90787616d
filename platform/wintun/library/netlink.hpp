#pragma once
// The few rtnetlink requests the adapters need: look a link up, give it its alias and bring it
// up, set its MTU, delete it. Each call opens its own socket, so callers on several threads never
// share one; none of them is on a packet path.
#include <cstdint>
#include <string>

namespace tarnwick::wintun_library {

struct LinkInfo {
  std::uint32_t index = 0;
  std::uint16_t type = 0;  // ARPHRD_*
  std::uint32_t mtu = 0;
  std::string name;
  std::string alias;
  std::string kind;  // "tun" for TUN and TAP devices
};

// Each returns 0 or a positive errno value.
int get_link_by_name(const std::string& name, LinkInfo& out);
int get_link_by_index(std::uint32_t index, LinkInfo& out);
int set_alias_and_up(std::uint32_t index, const std::string& alias);
int set_mtu(std::uint32_t index, std::uint32_t mtu);
int delete_link(std::uint32_t index);

}  // namespace tarnwick::wintun_library
