// Stand-in of Windows' route for the one form the service uses: `route delete ADDRESS`, which
// removes every route of the main table whose destination address is ADDRESS, whatever its
// length, interface or gateway (so `route delete 0.0.0.0` removes the default routes, as on
// Windows). Prints " OK!" on success; with nothing to delete, or on a usage error, it prints the
// reason and exits with 1.
#include "platform/tools/netsh/iproute.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace tarnwick::tools {
namespace {

int usage() {
  std::fputs("Usage: route DELETE destination\n", stdout);
  return 1;
}

bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

int delete_routes(const std::string& destination) {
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
    if (route.prefix.substr(0, route.prefix.find('/')) != address) continue;
    std::vector<std::string> args = {*family == Family::v4 ? "-4" : "-6", "route", "del", route.prefix,
                                     "dev", route.dev, "metric", std::to_string(route.metric)};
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
  if (argc != 3 || !tarnwick::tools::same_word(argv[1], "delete")) return tarnwick::tools::usage();
  try {
    return tarnwick::tools::delete_routes(argv[2]);
  } catch (const std::exception& e) {
    std::fputs((std::string(e.what()) + "\n").c_str(), stdout);
    return 1;
  }
}
