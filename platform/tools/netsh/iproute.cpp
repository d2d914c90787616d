#include "platform/tools/netsh/iproute.hpp"

#include "platform/process/process.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <array>
#include <nlohmann/json.hpp>

namespace tarnwick::tools {
namespace {

// Strips spaces, tabs and line ends from both ends only, so that `ip`'s standard error becomes a
// single clean message.
std::string trim_ascii(std::string_view s) {
  while (!s.empty() && std::string_view(" \t\r\n").find(s.front()) != std::string_view::npos)
    s.remove_prefix(1);
  while (!s.empty() && std::string_view(" \t\r\n").find(s.back()) != std::string_view::npos)
    s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::optional<Family> address_family(std::string_view text) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string copy(text);
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, copy.c_str(), bytes.data()) == 1) return Family::v4;
  if (::inet_pton(AF_INET6, copy.c_str(), bytes.data()) == 1) return Family::v6;
  return std::nullopt;
}

std::optional<std::string> canonical_prefix(std::string_view text, Family family) {
  const int af = family == Family::v4 ? AF_INET : AF_INET6;
  const unsigned max_len = family == Family::v4 ? 32 : 128;
  const std::size_t slash = text.find('/');
  const std::string address(text.substr(0, slash));
  unsigned length = max_len;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // A limit of three digits keeps the sum below overflow before the range check; a slash with
    // nothing after it is refused.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    length = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<unsigned>(c - '0');
    }
    if (length > max_len) return std::nullopt;
  }
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(af, address.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<char, INET6_ADDRSTRLEN> out{};
  if (::inet_ntop(af, bytes.data(), out.data(), out.size()) == nullptr) return std::nullopt;
  return std::string(out.data()) + "/" + std::to_string(length);
}

std::expected<std::string, std::string> ip(const std::vector<std::string>& args) {
  auto program = platform::find_host_program("ip");
  if (!program) return std::unexpected("ip: " + program.error());
  auto run = platform::run_captured(*program, args);
  if (!run) return std::unexpected("ip: " + run.error());
  // An exit with nothing on standard error still gives a message that names the exit code.
  if (run->exit_code != 0) {
    std::string message = trim_ascii(run->err);
    if (message.empty()) message = "ip exited with code " + std::to_string(run->exit_code);
    return std::unexpected(message);
  }
  return std::move(run->out);
}

std::expected<std::vector<Route>, std::string> list_routes(Family family) {
  auto out = ip({family == Family::v4 ? "-4" : "-6", "-j", "route", "show", "table", "main"});
  if (!out) return std::unexpected(out.error());
  // With exceptions off, malformed output parses to a discarded value, which is not an array and
  // so is refused on the next line.
  const auto json = nlohmann::json::parse(*out, nullptr, false);
  if (!json.is_array()) return std::unexpected(std::string("ip: unreadable route listing"));
  std::vector<Route> routes;
  for (const auto& entry : json) {
    if (!entry.is_object()) continue;
    // Only unicast routes carry traffic out of an interface; blackhole and the like have no dev.
    if (entry.contains("type") && entry["type"] != "unicast") continue;
    if (!entry.contains("dst") || !entry["dst"].is_string()) continue;
    const std::string dst = entry["dst"];
    Route route;
    // `ip` names the zero-length prefix "default"; it is mapped to the same canonical text a /0
    // prefix would get.
    if (dst == "default") {
      route.prefix = family == Family::v4 ? "0.0.0.0/0" : "::/0";
    } else if (auto prefix = canonical_prefix(dst, family)) {
      route.prefix = *prefix;
    } else {
      continue;
    }
    // The metric stays 0 when it is absent or is not an unsigned number.
    if (entry.contains("metric") && entry["metric"].is_number_unsigned()) {
      route.metric = entry["metric"].get<std::uint32_t>();
    }
    if (entry.contains("protocol") && entry["protocol"].is_string()) route.protocol = entry["protocol"];
    // A route with several next hops names their interfaces and gateways only in "nexthops".
    const bool multipath = entry.contains("nexthops") && entry["nexthops"].is_array();
    // A single-path entry is wrapped in a one-element array so that both shapes go through one
    // loop; the entry then serves as its own hop, with its own dev and gateway.
    const auto& hops = multipath ? entry["nexthops"] : nlohmann::json::array({entry});
    for (std::size_t i = 0; i < hops.size(); ++i) {
      const auto& hop = hops[i];
      if (!hop.is_object() || !hop.contains("dev") || !hop["dev"].is_string()) continue;
      Route listed = route;
      listed.dev = hop["dev"];
      if (hop.contains("gateway") && hop["gateway"].is_string()) listed.gateway = hop["gateway"];
      // The index counts skipped hops too, so a hop without a dev leaves a gap in the numbering.
      listed.next_hop = i;
      routes.push_back(std::move(listed));
    }
  }
  return routes;
}

std::optional<unsigned> interface_index(std::string_view name) {
  // if_nametoindex gives 0 for an unknown name. A name of IF_NAMESIZE characters or more leaves no
  // room for the terminator, so it is refused before the call.
  if (name.empty() || name.size() >= IF_NAMESIZE) return std::nullopt;
  const unsigned index = ::if_nametoindex(std::string(name).c_str());
  if (index == 0) return std::nullopt;
  return index;
}

}  // namespace tarnwick::tools
