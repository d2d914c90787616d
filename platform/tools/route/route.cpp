// Stand-in of Windows' route for deletions: `route delete ADDRESS [MASK NETMASK] [METRIC N]`
// removes every route of the main table whose destination address is ADDRESS, whatever its
// length, interface or gateway (so `route delete 0.0.0.0` removes the default routes, as on
// Windows); MASK keeps only the routes of that length, METRIC only those of that metric.
// Prints " OK!" on success; with nothing to delete, or on a usage error, it prints the reason and
// exits with 1.
#include "platform/tools/netsh/iproute.hpp"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::tools {
namespace {

int usage() {
  std::fputs("Usage: route DELETE destination [MASK netmask] [METRIC metric]\n", stdout);
  return 1;
}

struct Filter {
  std::optional<unsigned> length;
  std::optional<std::uint32_t> metric;
};

std::optional<unsigned> mask_length(const std::string& mask) {
  in_addr addr{};
  if (::inet_pton(AF_INET, mask.c_str(), &addr) != 1) return std::nullopt;
  const std::uint32_t bits = ntohl(addr.s_addr);
  const auto length = static_cast<unsigned>(__builtin_popcount(bits));
  const std::uint32_t expected = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  if (bits != expected) return std::nullopt;
  return length;
}

std::optional<std::uint32_t> metric_value(const std::string& text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long long value = std::stoull(text);
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

int delete_routes(const std::string& destination, const Filter& filter) {
  const auto family = address_family(destination);
  if (!family) {
    std::fputs(("route: bad destination address " + destination + "\n").c_str(), stdout);
    return 1;
  }
  // The destination in its canonical spelling, to compare with the address part of each prefix.
  const std::string host = canonical_prefix(destination, *family).value();
  const std::string address = host.substr(0, host.find('/'));

  auto routes = list_routes(*family);
  if (!routes) {
    std::fputs(("The route deletion failed: " + routes.error() + "\n").c_str(), stdout);
    return 1;
  }
  int deleted = 0;
  for (const Route& route : *routes) {
    const std::size_t slash = route.prefix.find('/');
    if (route.prefix.substr(0, slash) != address) continue;
    if (filter.length &&
        (slash == std::string::npos || route.prefix.substr(slash + 1) != std::to_string(*filter.length))) {
      continue;
    }
    if (filter.metric && route.metric != *filter.metric) continue;
    // The kernel removes a route with several next hops whole, named by its first.
    if (route.next_hop > 0) continue;
    std::vector<std::string> args = {
        *family == Family::v4 ? "-4" : "-6", "route", "del", route.prefix, "dev", route.dev, "metric",
        std::to_string(route.metric)};
    if (route.gateway) {
      args.push_back("via");
      args.push_back(*route.gateway);
    }
    auto done = ip(args);
    if (!done) {
      std::fputs(("The route deletion failed: " + done.error() + "\n").c_str(), stdout);
      return 1;
    }
    ++deleted;
  }
  if (deleted == 0) {
    std::fputs("The route deletion failed: Element not found.\n\n", stdout);
    return 1;
  }
  std::fputs(" OK!\n", stdout);
  return 0;
}

}  // namespace
}  // namespace tarnwick::tools

int main(int argc, char** argv) {
  using namespace tarnwick::tools;
  if (argc < 3 || argc % 2 == 0 || !same_word(argv[1], "delete")) return usage();
  Filter filter;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string value = argv[i + 1];
    if (same_word(argv[i], "mask") && !filter.length) {
      filter.length = mask_length(value);
      if (!filter.length) return usage();
    } else if (same_word(argv[i], "metric") && !filter.metric) {
      filter.metric = metric_value(value);
      if (!filter.metric) return usage();
    } else {
      return usage();
    }
  }
  try {
    return delete_routes(argv[2], filter);
  } catch (const std::exception& e) {
    std::fputs((std::string(e.what()) + "\n").c_str(), stdout);
    return 1;
  }
}
