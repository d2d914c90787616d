// Stand-in of netsh for the adapter's address, routes and DNS, on iproute2. It understands the
// `interface ip|ipv4|ipv6` commands below, with keywords in any case and parameters either tagged
// (name="Tarnwick", metric=5) or in netsh's positional order; a value may keep the double quotes
// that Windows hands over. Like netsh, it reports a failure on standard output and exits with 1.
//
//   interface ip|ipv4 set address [name=]IF [source=]static [address=]A [mask=]M
//   interface ip|ipv4|ipv6 add route [prefix=]P [interface=]IF [[nexthop=]G] [metric=N]
//     (a default route without a metric is preferred over the system's own, and an IPv6 one
//     stays so whatever default routes come later: see below)
//   interface ip|ipv4|ipv6 delete route [prefix=]P [interface=]IF [[nexthop=]G]
//   interface ip|ipv4 show route
//   interface ip|ipv4 set dns [name=]IF [source=]static [address=]A
//   interface ip|ipv4 set dns [name=]IF [source=]dhcp
//
// DNS goes to the resolver configuration of the network namespace netsh runs in (resolver.hpp).
#include "platform/tools/netsh/iproute.hpp"
#include "platform/tools/netsh/resolver.hpp"

#include <arpa/inet.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::tools {
namespace {

constexpr std::string_view kSyntax =
    "The syntax supplied for this command is not valid. Check help for the correct syntax.";
constexpr std::string_view kBadParameter = "The parameter is incorrect.";

struct Failure {
  std::string message;
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::string unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value.remove_prefix(1);
    value.remove_suffix(1);
  }
  return std::string(value);
}

using Params = std::map<std::string, std::string>;

// Reads netsh parameters: `tag=value` for any tag in `tagged`, else the next of `positional`.
std::optional<Params> read_params(const std::vector<std::string>& tokens,
                                  const std::vector<std::string>& positional,
                                  const std::vector<std::string>& tagged) {
  Params params;
  std::size_t next = 0;
  for (const std::string& token : tokens) {
    const std::size_t eq = token.find('=');
    if (eq != std::string::npos) {
      const std::string tag = lower(token.substr(0, eq));
      if (std::find(tagged.begin(), tagged.end(), tag) != tagged.end()) {
        if (!params.emplace(tag, unquote(token.substr(eq + 1))).second) return std::nullopt;
        continue;
      }
    }
    while (next < positional.size() && params.contains(positional[next])) ++next;
    if (next == positional.size()) return std::nullopt;
    params.emplace(positional[next++], unquote(token));
  }
  return params;
}

std::optional<std::string> take(const Params& params, const std::string& tag) {
  auto it = params.find(tag);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

std::optional<Failure> require_interface(const std::string& name) {
  if (interface_index(name)) return std::nullopt;
  return Failure{"The interface \"" + name + "\" was not found."};
}

// netsh's wording for the kernel's usual refusals; anything else keeps iproute2's own text.
Failure route_failure(const std::string& message) {
  if (message.find("File exists") != std::string::npos) return {"The object already exists."};
  if (message.find("No such process") != std::string::npos ||
      message.find("not found") != std::string::npos) {
    return {"Element not found."};
  }
  return {message};
}

std::optional<unsigned> mask_length(std::string_view mask) {
  in_addr addr{};
  if (::inet_pton(AF_INET, std::string(mask).c_str(), &addr) != 1) return std::nullopt;
  const std::uint32_t bits = ntohl(addr.s_addr);
  const unsigned length = static_cast<unsigned>(__builtin_popcount(bits));
  // A mask is a run of ones followed only by zeros.
  const std::uint32_t expected = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  if (bits != expected) return std::nullopt;
  return length;
}

std::optional<std::uint32_t> read_metric(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool is_default_prefix(std::string_view prefix) { return prefix.ends_with("/0"); }

// A default route added on an interface without a metric must win over the system's own, as on
// Windows, where the new adapter's default route is preferred through its interface metric. Linux
// has no interface metric and refuses a second default route of the same metric, so the route
// gets one below the lowest default route of the family on any other interface (nothing when
// there is none: the kernel's usual metric). Its deletion by prefix and interface then removes
// exactly this route and leaves the system's own.
std::expected<std::optional<std::uint32_t>, Failure> preferred_default_metric(
    Family family, const std::string& interface_name) {
  auto routes = list_routes(family);
  if (!routes) return std::unexpected(Failure{routes.error()});
  std::optional<std::uint32_t> lowest;
  for (const Route& route : *routes) {
    if (!is_default_prefix(route.prefix) || route.dev == interface_name) continue;
    if (!lowest || route.metric < *lowest) lowest = route.metric;
  }
  if (!lowest) return std::nullopt;
  if (*lowest == 0) return std::unexpected(route_failure("File exists"));
  return *lowest - 1;
}

// An IPv6 metric fixed at Connect does not keep the adapter preferred: a router advertisement or
// a second uplink brings a default route of a lower metric later, and every IPv6 packet would
// leave in clear beside the tunnel (a system route of metric 1 leaves no room below it at all,
// since IPv6 takes no metric 0). So an IPv6 default route added without a metric lives as the
// two halves of the address space, more specific than any default route that may come, as the
// IPv4 full tunnel does with 0.0.0.0/1 and 128.0.0.0/1. The system's own default routes stay
// beside them; the deletion of "::/0" on the interface takes the halves.
constexpr std::array<std::string_view, 2> kIpv6Halves = {"::/1", "8000::/1"};

// `ip route add|del` of one prefix on the interface, with the gateway and metric arguments given.
std::expected<std::string, std::string> ip_route(Family family, bool add, std::string_view prefix,
                                                 const std::string& interface_name,
                                                 const std::vector<std::string>& extra) {
  std::vector<std::string> args = {family == Family::v4 ? "-4" : "-6",
                                   "route",
                                   add ? "add" : "del",
                                   std::string(prefix),
                                   "dev",
                                   interface_name};
  args.insert(args.end(), extra.begin(), extra.end());
  if (add) {
    args.push_back("proto");
    args.push_back("static");
  }
  return ip(args);
}

// Adds both halves or neither: a half left alone would split IPv6 between the adapter and the
// uplink.
std::optional<Failure> add_ipv6_halves(const std::string& interface_name,
                                       const std::vector<std::string>& gateway) {
  if (auto first = ip_route(Family::v6, true, kIpv6Halves[0], interface_name, gateway); !first)
    return route_failure(first.error());
  if (auto second = ip_route(Family::v6, true, kIpv6Halves[1], interface_name, gateway); !second) {
    (void)ip_route(Family::v6, false, kIpv6Halves[0], interface_name, gateway);
    return route_failure(second.error());
  }
  return std::nullopt;
}

// Takes whatever stands for the interface's IPv6 default route: the halves, and a plain "::/0"
// added with a metric of its own. Only when none of them was there is it not found.
std::optional<Failure> delete_ipv6_default(const std::string& interface_name,
                                           const std::vector<std::string>& gateway) {
  std::optional<std::string> first_refusal;
  bool removed = false;
  for (const std::string_view prefix : {kIpv6Halves[0], kIpv6Halves[1], std::string_view("::/0")}) {
    auto done = ip_route(Family::v6, false, prefix, interface_name, gateway);
    removed = removed || done.has_value();
    if (!done && !first_refusal) first_refusal = done.error();
  }
  if (removed) return std::nullopt;
  return route_failure(*first_refusal);
}

std::optional<Failure> set_address(const std::vector<std::string>& tokens) {
  auto params =
      read_params(tokens, {"name", "source", "address", "mask"}, {"name", "source", "address", "mask"});
  if (!params) return Failure{std::string(kSyntax)};
  auto name = take(*params, "name");
  auto source = take(*params, "source");
  auto address = take(*params, "address");
  auto mask = take(*params, "mask");
  if (!name || !source || lower(*source) != "static" || !address || !mask)
    return Failure{std::string(kSyntax)};
  if (auto missing = require_interface(*name)) return missing;
  auto length = mask_length(*mask);
  if (address_family(*address) != Family::v4 || !length) return Failure{std::string(kBadParameter)};
  // "static" replaces whatever IPv4 addresses the interface had.
  if (auto flushed = ip({"-4", "address", "flush", "dev", *name}); !flushed) return Failure{flushed.error()};
  auto added = ip({"-4", "address", "add", *address + "/" + std::to_string(*length), "dev", *name});
  if (!added) return Failure{added.error()};
  return std::nullopt;
}

// The kernel's side of a route command, once its parameters are read.
std::optional<Failure> change_route_on_kernel(Family family, bool add, const std::string& prefix,
                                              const std::string& interface_name,
                                              const std::vector<std::string>& gateway,
                                              std::optional<std::uint32_t> metric) {
  const bool ipv6_default = family == Family::v6 && is_default_prefix(prefix);
  if (ipv6_default && !add) return delete_ipv6_default(interface_name, gateway);
  if (ipv6_default && !metric) return add_ipv6_halves(interface_name, gateway);
  if (add && !metric && is_default_prefix(prefix)) {
    auto preferred = preferred_default_metric(family, interface_name);
    if (!preferred) return preferred.error();
    metric = *preferred;
  }
  std::vector<std::string> extra = gateway;
  if (metric) {
    extra.push_back("metric");
    extra.push_back(std::to_string(*metric));
  }
  if (auto done = ip_route(family, add, prefix, interface_name, extra); !done)
    return route_failure(done.error());
  return std::nullopt;
}

std::optional<Failure> change_route(Family family, bool add, const std::vector<std::string>& tokens) {
  std::vector<std::string> tagged = {"prefix", "interface", "nexthop"};
  if (add) tagged.push_back("metric");
  auto params = read_params(tokens, {"prefix", "interface", "nexthop"}, tagged);
  if (!params) return Failure{std::string(kSyntax)};
  auto prefix_text = take(*params, "prefix");
  auto name = take(*params, "interface");
  if (!prefix_text || !name) return Failure{std::string(kSyntax)};
  auto prefix = canonical_prefix(*prefix_text, family);
  if (!prefix) return Failure{std::string(kBadParameter)};
  if (auto missing = require_interface(*name)) return missing;

  std::vector<std::string> gateway_args;
  if (auto gateway = take(*params, "nexthop")) {
    if (address_family(*gateway) != family) return Failure{std::string(kBadParameter)};
    // The unspecified address is netsh's way of saying "on-link".
    if (*gateway != "0.0.0.0" && *gateway != "::") gateway_args = {"via", *gateway};
  }
  std::optional<std::uint32_t> metric;
  if (auto metric_text = take(*params, "metric")) {
    metric = read_metric(*metric_text);
    if (!metric) return Failure{std::string(kBadParameter)};
  }
  if (auto failure = change_route_on_kernel(family, add, *prefix, *name, gateway_args, metric))
    return failure;
  std::fputs("Ok.\n\n", stdout);
  return std::nullopt;
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text + "  ";
}

std::optional<Failure> show_routes(const std::vector<std::string>& tokens) {
  if (!tokens.empty()) return Failure{std::string(kSyntax)};
  auto routes = list_routes(Family::v4);
  if (!routes) return Failure{routes.error()};
  std::string out = "\n";
  out += padded("Publish", 7) + padded("Type", 8) + padded("Met", 3) + padded("Prefix", 24) +
         padded("Idx", 3) + "Gateway/Interface Name\n";
  out += padded("-------", 7) + padded("--------", 8) + padded("---", 3) + padded(std::string(24, '-'), 24) +
         padded("---", 3) + std::string(24, '-') + "\n";
  for (const Route& route : *routes) {
    const std::string index = std::to_string(interface_index(route.dev).value_or(0));
    const std::string right_index = std::string(index.size() < 3 ? 3 - index.size() : 0, ' ') + index;
    out += padded("No", 7) + padded(route.protocol == "kernel" ? "System" : "Manual", 8) +
           padded(std::to_string(route.metric), 3) + padded(route.prefix, 24) + right_index + "  " +
           route.gateway.value_or(route.dev) + "\n";
  }
  out += "\n";
  std::fputs(out.c_str(), stdout);
  return std::nullopt;
}

std::optional<Failure> set_dns(const std::vector<std::string>& tokens) {
  auto params = read_params(tokens, {"name", "source", "address"}, {"name", "source", "address"});
  if (!params) return Failure{std::string(kSyntax)};
  auto name = take(*params, "name");
  auto source = take(*params, "source");
  if (!name || !source) return Failure{std::string(kSyntax)};
  const std::string mode = lower(*source);
  auto address = take(*params, "address");
  if (mode == "static") {
    if (!address) return Failure{std::string(kSyntax)};
  } else if (mode != "dhcp" || address) {
    return Failure{std::string(kSyntax)};
  }
  // Clearing needs no interface: the server of an adapter that is gone must be removable too.
  if (address) {
    if (auto missing = require_interface(*name)) return missing;
    if (address_family(*address) != Family::v4) return Failure{std::string(kBadParameter)};
  }
  auto file = namespace_resolver_file();
  if (!file) return Failure{file.error()};
  auto done = address ? set_adapter_dns(*file, *name, *address) : clear_adapter_dns(*file, *name);
  if (!done) return Failure{done.error()};
  return std::nullopt;
}

std::optional<Failure> run(const std::vector<std::string>& argv) {
  const auto not_found = [&] {
    std::string joined;
    for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
    return Failure{"The following command was not found: " + joined + "."};
  };
  if (argv.size() < 4 || lower(argv[0]) != "interface") return not_found();
  const std::string context = lower(argv[1]);
  const std::string verb = lower(argv[2]);
  const std::string object = lower(argv[3]);
  const std::vector<std::string> rest(argv.begin() + 4, argv.end());
  const bool v4 = context == "ip" || context == "ipv4";
  const bool v6 = context == "ipv6";
  if (!v4 && !v6) return not_found();
  const Family family = v4 ? Family::v4 : Family::v6;

  if (object == "route" && (verb == "add" || verb == "delete"))
    return change_route(family, verb == "add", rest);
  if (v4 && verb == "show" && object == "route") return show_routes(rest);
  if (v4 && verb == "set" && object == "address") return set_address(rest);
  if (v4 && verb == "set" && object == "dns") return set_dns(rest);
  return not_found();
}

}  // namespace
}  // namespace tarnwick::tools

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (auto failure = tarnwick::tools::run(args)) {
      std::fputs((failure->message + "\n\n").c_str(), stdout);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fputs((std::string(e.what()) + "\n").c_str(), stdout);
    return 1;
  }
  return 0;
}
