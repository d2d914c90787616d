#include "service/tunnel/network_config.hpp"

#include "lib/text/decimal.hpp"
#include "lib/text/utf8.hpp"
#include "platform/wintun/binding.hpp"
#include "service/tunnel/adapter_name.hpp"
#include "service/tunnel/server_route_record.hpp"
#include "service/tunnel/tool_runner.hpp"
#include "service/tunnel/wintun_file.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace tarnwick::tunnel {
namespace {

constexpr std::uint32_t kUnreadableMetric = 1000;
// The host route to the server carries this metric, so that its removal matches only ours.
const std::string kServerRouteMetric = "5";

std::string iface(std::string_view alias) { return "interface=\"" + std::string(alias) + "\""; }

const std::string kNameArg = "name=\"" + std::string(kAdapterName) + "\"";
const std::string kOnAdapter = iface(kAdapterName);

// The routes a full tunnel leads into the adapter, in the order they are added and removed. The
// IPv4 halves are required: adding one must succeed, and both must be seen on the adapter
// afterwards. The IPv6 default route is best effort: a system without IPv6 refuses it. The
// clean-up of an earlier run removes this same set, so it takes away what configure_network put.
struct AdapterRoute {
  std::string_view family;  // netsh's "ipv4" or "ipv6"
  std::string_view prefix;
  bool required;
};
constexpr std::array<AdapterRoute, 3> kFullTunnelRoutes{{
    {"ipv4", "0.0.0.0/1", true},
    {"ipv4", "128.0.0.0/1", true},
    {"ipv6", "::/0", false},
}};

std::expected<void, std::string> change_adapter_route(const platform::Places& places,
                                                      const service_log::Log& log, const AdapterRoute& route,
                                                      const char* verb) {
  return netsh(
      places, log,
      {"interface", std::string(route.family), verb, "route", std::string(route.prefix), kOnAdapter});
}

void remove_full_tunnel_routes(const platform::Places& places, const service_log::Log& log) {
  for (const AdapterRoute& route : kFullTunnelRoutes)
    (void)change_adapter_route(places, log, route, "delete");
}

std::string prefix_text(const AllowedIp& prefix) {
  return to_string(prefix.address) + "/" + std::to_string(prefix.prefix_len);
}

std::string server_text(const TunnelConfig& config) { return to_string(config.endpoint.address); }

// Removes the host route to the server that a tunnel adds (this one, or an earlier run's that was
// never torn down): the /32 with the tunnel's metric. Any other route to that address, the
// user's own host route or a subnet route with it as its address, stays.
void delete_server_host_route(const platform::Places& places, const std::string& server) {
  (void)run_command(places, "route",
                    {"delete", server, "mask", "255.255.255.255", "metric", kServerRouteMetric});
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < line.size()) {
    const std::size_t space = text::unicode_space_at(line, i);
    if (space == 0) {
      if (start == std::string_view::npos) start = i;
      ++i;
      continue;
    }
    if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
    start = std::string_view::npos;
    i += space;
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

// The gateway of the current default route, read from netsh's route listing.
std::optional<std::string> query_default_gateway(const platform::Places& places) {
  auto listing = run_command(places, "netsh", {"interface", "ipv4", "show", "route"});
  if (!listing) return std::nullopt;
  return default_gateway(decode_output(listing->stdout_bytes));
}

// The host route to the server over the current default route: through its gateway when the
// listing names one, else on the interface alone; none without a default interface. The note
// comes first, so that a crash while the route is made still leaves it known.
void add_server_host_route(const platform::Places& places, const service_log::Log& log,
                           const std::string& server, const std::optional<std::string>& alias) {
  const auto gateway = query_default_gateway(places);
  if (alias && gateway) {
    record_server_route(places, server);
    (void)netsh(places, log,
                {"interface", "ipv4", "add", "route", server + "/32", iface(*alias), *gateway,
                 "metric=" + kServerRouteMetric});
  } else if (const auto fallback = default_route_interface(places)) {
    record_server_route(places, server);
    (void)netsh(places, log,
                {"interface", "ipv4", "add", "route", server + "/32", iface(*fallback),
                 "metric=" + kServerRouteMetric});
  }
}

void log_cleanup(const service_log::Log& log, const std::string& what) {
  log.write("nettoyage orphelin : " + what);
}

}  // namespace

bool is_full_tunnel(const TunnelConfig& config) {
  return std::any_of(config.allowed_ips.begin(), config.allowed_ips.end(),
                     [](const AllowedIp& p) { return p.prefix_len == 0; });
}

std::optional<std::string> default_gateway(std::string_view listing) {
  std::optional<std::string> best;
  std::uint32_t best_metric = 0;
  while (!listing.empty()) {
    const std::size_t end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    const auto w = words(line);
    if (w.size() < 6 || w[3] != "0.0.0.0/0" || !net::parse_ipv4(w[5])) continue;
    const auto read = text::parse_unsigned(w[2], 0xFFFFFFFFu);
    const std::uint32_t metric = read ? static_cast<std::uint32_t>(*read) : kUnreadableMetric;
    if (!best || metric < best_metric) {
      best = std::string(w[5]);
      best_metric = metric;
    }
  }
  return best;
}

std::expected<void, std::string> configure_network(const platform::Places& places,
                                                   const service_log::Log& log, const TunnelConfig& config) {
  if (auto done = netsh(places, log,
                        {"interface", "ip", "set", "address", kNameArg, "static", to_string(config.address),
                         "255.255.255.255"});
      !done) {
    return done;
  }

  if (!is_full_tunnel(config)) {
    for (const AllowedIp& prefix : config.allowed_ips) {
      if (auto done =
              netsh(places, log, {"interface", "ipv4", "add", "route", prefix_text(prefix), kOnAdapter});
          !done)
        return done;
    }
  } else {
    const std::string server = server_text(config);
    delete_server_host_route(places, server);
    add_server_host_route(places, log, server, default_route_interface(places));
    for (const AdapterRoute& route : kFullTunnelRoutes) {
      if (auto done = change_adapter_route(places, log, route, "add"); !done && route.required) return done;
    }
    for (const AdapterRoute& route : kFullTunnelRoutes) {
      if (!route.required) continue;
      if (auto present = route_present(places, route.prefix); !present) return present;
    }
  }

  if (!config.dns.empty()) {
    if (auto done =
            netsh(places, log,
                  {"interface", "ip", "set", "dns", kNameArg, "static", to_string(config.dns.front())});
        !done) {
      return done;
    }
  }
  return {};
}

void renew_server_host_route(const platform::Places& places, const service_log::Log& log,
                             const Endpoint& server_endpoint) {
  // Without a default route there is nowhere better to put it: the route in place, if one
  // survived, stays.
  const auto alias = default_route_interface(places);
  if (!alias) return;
  const std::string server = to_string(server_endpoint.address);
  delete_server_host_route(places, server);
  add_server_host_route(places, log, server, alias);
}

std::unique_ptr<DefaultRouteWatch> keep_server_route(const platform::Places& places,
                                                     const service_log::Log& log,
                                                     const TunnelConfig& config) {
  if (!is_full_tunnel(config)) return nullptr;
  // Only the endpoint and the places go to the watch's thread, not a copy of the keys; the log
  // outlives the tunnel, whose stop ends the watch.
  auto watch = DefaultRouteWatch::start(
      log, [places, &log, endpoint = config.endpoint] { renew_server_host_route(places, log, endpoint); });
  if (!watch) {
    log.write("surveillance des routes impossible : " + watch.error());
    return nullptr;
  }
  return std::move(*watch);
}

void teardown_network(const platform::Places& places, const service_log::Log& log,
                      const TunnelConfig& config) {
  if (!is_full_tunnel(config)) {
    for (const AllowedIp& prefix : config.allowed_ips) {
      (void)netsh(places, log, {"interface", "ipv4", "delete", "route", prefix_text(prefix), kOnAdapter});
    }
  } else {
    // Only the deletion bound to the tunnel's metric: a second one by prefix and interface
    // alone would take the user's own host route to the server on that interface.
    delete_server_host_route(places, server_text(config));
    forget_server_route(places);
    remove_full_tunnel_routes(places, log);
  }
  if (!config.dns.empty()) (void)netsh(places, log, {"interface", "ip", "set", "dns", kNameArg, "dhcp"});
}

void cleanup_orphans(const platform::Places& places, const service_log::Log& log) {
  remove_full_tunnel_routes(places, log);
  // The adapter's DNS server belongs to the adapter, which no earlier run still uses: it goes
  // even when the adapter itself is already gone (a reboot after a crash).
  (void)netsh(places, log, {"interface", "ip", "set", "dns", kNameArg, "dhcp"});
  // The host route to the server lies outside the adapter: only the note of the run that made it
  // tells which one it is.
  if (const auto server = recorded_server_route(places)) delete_server_host_route(places, *server);
  forget_server_route(places);

  auto file = extract_wintun(places.temp);
  if (!file) return log_cleanup(log, file.error());
  auto library = wintun::Library::load(file->path());
  if (!library) return log_cleanup(log, "chargement wintun " + library.error().text);
  auto adapter = (*library)->open_adapter(kAdapterName);
  if (!adapter) return log_cleanup(log, "pas d'adaptateur résiduel (API wintun)");
  if (auto removed = (*adapter)->remove(); removed) {
    log_cleanup(log, "adaptateur résiduel supprimé (API wintun)");
  } else {
    log_cleanup(log, "échec suppression adaptateur " + removed.error().text);
  }
  // The adapter goes first, then the library it keeps loaded.
  adapter->reset();
  library->reset();
}

}  // namespace tarnwick::tunnel
