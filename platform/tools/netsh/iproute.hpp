#pragma once
// What the stand-in tools need of the kernel's routing and interfaces, through iproute2's `ip`
// (run with an argv vector, never a shell; its JSON output is read back).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::tools {

enum class Family { v4, v6 };

struct Route {
  std::string prefix;                  // canonical "address/length", "0.0.0.0/0" for default
  std::optional<std::string> gateway;  // absent for on-link routes
  std::string dev;
  std::uint32_t metric = 0;
  std::string protocol;  // "kernel", "static", "boot", ...
  // The place of this entry's next hop in its route: a route with several next hops is listed
  // as one entry per next hop, as the platform shows it; 0 for the first or only one.
  std::size_t next_hop = 0;
};

// A canonical prefix ("10.0.0.0/8", "::/0") of the family's text, or nothing when the text is not
// an address with an optional /length (a missing length means a host prefix).
std::optional<std::string> canonical_prefix(std::string_view text, Family family);

// The family of an address literal (no length), or nothing.
std::optional<Family> address_family(std::string_view text);

// Runs `ip` with the arguments; its standard output, or its trimmed standard error as the error.
std::expected<std::string, std::string> ip(const std::vector<std::string>& args);

// The main table's unicast routes of one family, in the kernel's order, one entry per next hop.
std::expected<std::vector<Route>, std::string> list_routes(Family family);

// The index of the interface of that name in this network namespace, or nothing.
std::optional<unsigned> interface_index(std::string_view name);

}  // namespace tarnwick::tools
